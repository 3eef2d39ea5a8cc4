// Case tables on Linux and macOS: a UTF-8 locale's ctype facet.
#include <cwchar>
#include <locale>
#include <stdexcept>

#include "core/text.h"

namespace ravlen::detail {
namespace {

// Every C library we build on ships a UTF-8 locale ("C.UTF-8" is built into glibc). Without
// one, only ASCII letters are folded.
const std::ctype<wchar_t>& unicode_ctype() {
    static const std::locale locale = [] {
        for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
            try {
                return std::locale(name);
            } catch (const std::runtime_error&) {
            }
        }
        return std::locale::classic();
    }();
    return std::use_facet<std::ctype<wchar_t>>(locale);
}

}  // namespace

char32_t lower_code_point(char32_t code_point) {
    // wchar_t is 16 bits on some systems: code points beyond it are kept as they are.
    if (code_point > static_cast<char32_t>(WCHAR_MAX)) return code_point;
    return static_cast<char32_t>(unicode_ctype().tolower(static_cast<wchar_t>(code_point)));
}

}  // namespace ravlen::detail
