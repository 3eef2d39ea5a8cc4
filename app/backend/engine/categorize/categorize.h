#pragma once
// File categories by name, and the folders a directory walk never enters.

#include <array>
#include <string>
#include <string_view>

namespace ravlen {

// Folder names a walk skips whatever their case: tool caches, dependency trees, sync stores.
inline constexpr std::array<std::string_view, 30> DEFAULT_SKIP_DIRS = {
    ".m2",          ".git",         ".npm",        ".venv",         ".cache",
    ".gemini",      ".gradle",      "Code Cache",  "Group Containers", ".DocumentRevisions-V100",
    "Saved Application State", "Pods", "dist",     "venv",          "Cache",
    "build",        "Caches",       "target",      "vendor",        "DriveFS",
    "GPUCache",     "coverage",     "IndexedDB",   "Containers",    "DerivedData",
    "ShaderCache",  "__pycache__",  "CloudStorage", "blob_storage", "node_modules",
};

// Endings of application packages and libraries that look like folders but are one document
// or program to the user; compared without regard to case.
inline constexpr std::array<std::string_view, 10> PACKAGE_DIR_SUFFIXES = {
    ".photoslibrary", ".musiclibrary", ".tvlibrary", ".imovielibrary", ".fcpbundle",
    ".app",           ".bundle",       ".framework", ".xcodeproj",     ".playground",
};

// "Audio", "Images", "Videos", "Spreadsheets", "Presentations", "Databases", "Archives", "Code",
// or "Documents" for any other extension and for a name without a dot. Only the text after the
// last dot counts, so "backup.tar.gz" is an archive by its ".gz".
std::string categorize_file(std::string_view filename);

// True when a walk must not enter a folder of this name (the name alone, not a path).
// ".Trash" is always entered; every other name beginning with "." is skipped.
bool should_skip_dir(std::string_view dirname);

}  // namespace ravlen
