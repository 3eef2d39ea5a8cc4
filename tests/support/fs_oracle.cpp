/*
 * Runs gzip, fls and icat through the shell and turns their output into values a test can compare
 * with. Commands whose output is needed go through run_binary, which returns raw bytes; fls text
 * is then parsed into entries, and an entry's address can be handed to icat to fetch that file's
 * content. Paths and addresses are quoted with shell_quote before they join a command line.
 */
#include "support/fs_oracle.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>

namespace ravlen::test {
namespace {

// Single quotes stop the shell from expanding anything. A quote inside the text closes the string,
// adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::optional<Bytes> run_binary(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) return std::nullopt;
    Bytes out;
    std::uint8_t buf[65536];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, pipe.get())) > 0) out.insert(out.end(), buf, buf + n);
    // release() takes the pipe from the unique_ptr first, so its deleter does not close it a
    // second time; closing by hand is what yields the exit status. Output already read is dropped
    // when that status is not zero.
    const int status = ::pclose(pipe.release());
    if (status != 0) return std::nullopt;
    return out;
}

}  // namespace

std::string fixture_path(const std::string& name) {
    // An unset and an empty variable both fall back to the source tree.
    const char* dir = std::getenv("RAVLEN_FS_FIXTURES");
    return std::string(dir && *dir ? dir : RAVLEN_SOURCE_DIR "/tests/fixtures") + "/" + name;
}

UnpackedImage::UnpackedImage(const std::string& gz_path) {
    static int counter = 0;
    // The process id keeps parallel test programs apart, and the counter keeps images within one
    // program apart.
    path_ = (std::filesystem::temp_directory_path() /
             ("ravlen_fixture_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".img"))
                .string();
    ok_ = std::filesystem::exists(gz_path) &&
          std::system(("gzip -dc " + shell_quote(gz_path) + " > " + shell_quote(path_)).c_str()) == 0;
}

UnpackedImage::~UnpackedImage() {
    std::error_code ec;
    // The error_code overload keeps a missing file from throwing out of the destructor.
    std::filesystem::remove(path_, ec);
}

std::optional<std::string> run_command(const std::string& command) {
    auto out = run_binary(command);
    if (!out) return std::nullopt;
    return std::string(out->begin(), out->end());
}

bool tool_available(const std::string& name) {
    return std::system(("command -v " + shell_quote(name) + " >/dev/null 2>&1").c_str()) == 0;
}

std::string FlsEntry::base_path() const {
    const auto slash = path.rfind('/');
    // The search starts at the last slash, so a colon in a folder name is not taken for a stream
    // separator: "a:b/c:d" gives "a:b/c".
    const auto colon = path.find(':', slash == std::string::npos ? 0 : slash);
    return colon == std::string::npos ? path : path.substr(0, colon);
}

std::string FlsEntry::name() const {
    const std::string base = base_path();
    const auto slash = base.rfind('/');
    return slash == std::string::npos ? base : base.substr(slash + 1);
}

namespace {
std::string offset_option(std::int64_t sector_offset) {
    // Zero or less adds no option, so the tool reads the image from its start.
    return sector_offset > 0 ? " -o " + std::to_string(sector_offset) : "";
}
}  // namespace

std::vector<FlsEntry> fls_entries(const std::string& image, std::int64_t sector_offset) {
    std::vector<FlsEntry> entries;
    const auto out = run_command("TZ=UTC fls -r -l -p" + offset_option(sector_offset) + " " + shell_quote(image));
    if (!out) return entries;
    std::istringstream lines(*out);
    std::string line;
    while (std::getline(lines, line)) {
        // "r/r * 74-128-2:\tpath\tmtime\tatime\tctime\tcrtime\tsize\tuid\tgid"
        std::vector<std::string> fields;
        std::istringstream cols(line);
        for (std::string f; std::getline(cols, f, '\t');) fields.push_back(f);
        // The size is the seventh column, so shorter lines cannot be used.
        if (fields.size() < 7) continue;
        FlsEntry e;
        std::istringstream head(fields[0]);
        std::string word;
        head >> e.type;
        while (head >> word) {
            if (word == "*") {
                e.deleted = true;
            } else {
                if (word.back() == ':') word.pop_back();
                const auto realloc = word.find("(realloc)");
                if (realloc != std::string::npos) {
                    e.reallocated = true;
                    // Cuts the marker and what follows: "74(realloc):" loses its colon above and
                    // leaves "74".
                    word.erase(realloc);
                }
                e.address = word;
            }
        }
        // stoull stops at the first character that is not a digit, so "74-128-2" gives 74 while
        // address keeps the full form for icat.
        e.inode = std::stoull(e.address);
        e.path = fields[1];
        e.modified = fields[2];
        e.size = std::stoll(fields[6]);
        entries.push_back(e);
    }
    return entries;
}

std::optional<Bytes> icat(const std::string& image, const std::string& address, std::int64_t sector_offset) {
    return run_binary("icat" + offset_option(sector_offset) + " " + shell_quote(image) + " " + shell_quote(address) +
                      " 2>/dev/null");
}

}  // namespace ravlen::test
