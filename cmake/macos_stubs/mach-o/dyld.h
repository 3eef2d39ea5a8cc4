#pragma once
// Stand-in for the one declaration of the macOS loader header that the macOS branches use, so
// that those files are compiled on other systems too (never linked there).
#include <cstdint>
extern "C" int _NSGetExecutablePath(char* buf, std::uint32_t* bufsize);
