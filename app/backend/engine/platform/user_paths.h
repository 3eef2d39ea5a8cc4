#pragma once
// Where the program keeps per-user files.

#include <filesystem>

namespace ravlen {

// The current user's home folder: $HOME when set and not empty, else the account's home from
// the user database. Empty when neither is known.
std::filesystem::path home_directory();

// The per-user state folder "~/.ravlen_ipc" (the ignore list, the elevated helper's output).
// It is not created here.
inline std::filesystem::path state_directory() { return home_directory() / ".ravlen_ipc"; }

}  // namespace ravlen
