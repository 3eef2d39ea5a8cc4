// Property lists read with pugixml (Linux and macOS; the Windows build has no pugixml).
#include <pugixml.hpp>

#include "device_scanner/disk_tools.h"

namespace ravlen {

PlistStrings parse_plist_strings(std::string_view xml) {
    PlistStrings out;
    pugi::xml_document doc;
    if (!doc.load_buffer(xml.data(), xml.size())) return out;
    const pugi::xml_node dict = doc.child("plist").child("dict");
    for (pugi::xml_node node = dict.first_child(); node; node = node.next_sibling()) {
        if (std::string_view(node.name()) != "key") continue;
        const pugi::xml_node value = node.next_sibling();
        if (!value) break;
        if (std::string_view(value.name()) == "string") out[node.text().get()] = value.text().get();
        node = value;  // the value is never read as a key
    }
    return out;
}

}  // namespace ravlen
