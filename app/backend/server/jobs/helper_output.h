#pragma once
// The elevated helper's output file. The helper runs with administrator rights while the user's
// own processes can still change the user's state folder, so it never creates the file nor
// follows a name there: the parent (running as the user) creates the file, and the helper opens
// that one file only after checking what it got. Platform files: helper_output_{posix,windows}.cpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ravlen::detail {

// The parent's side: creates `path` as a new empty file only the user may read and write (0600).
// Throws OsError when anything exists at the name (a link included, which is not followed).
void create_helper_output(const std::string& path);

// The helper's side: `path` opened for appending without creating or truncating it and without
// following a link at its name, then checked: a regular file, with one link, owned by `owner`
// (a user id; where the system has none, not checked). Throws OsError naming what is wrong.
class HelperOutputFile {
public:
    HelperOutputFile(const std::string& path, std::optional<std::uint32_t> owner);
    ~HelperOutputFile();
    HelperOutputFile(const HelperOutputFile&) = delete;
    HelperOutputFile& operator=(const HelperOutputFile&) = delete;

    // Writes all of `text`; throws OsError on a failed write.
    void write(std::string_view text);

private:
    std::string path_;
    std::intptr_t handle_ = -1;  // a descriptor, or a Windows handle
};

// The user id of this process (POSIX), nothing where the system has none.
std::optional<std::uint32_t> current_user_id();

}  // namespace ravlen::detail
