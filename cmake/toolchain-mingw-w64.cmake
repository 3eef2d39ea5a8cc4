# Cross build for 64-bit Windows with Debian's MinGW-w64 (the posix thread model, which gives
# std::thread and std::mutex). Programs are linked statically, so they need no MinGW DLLs, and
# run here under Wine: CMake and CTest start them through the emulator below.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(RAVLEN_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${RAVLEN_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${RAVLEN_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${RAVLEN_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${RAVLEN_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 is the oldest system the program runs on (CancelIoEx, the UTF-8 console).
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)
# GCC 12 reports impossible overlaps in string concatenations that it inlines (GCC bug 105329);
# this compiler inlines more of them than the host's, so the false alarm is off here only.
add_compile_options(-Wno-restrict)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Winsock (the HTTP layer), BCrypt (SHA-256, random bytes), the shell (IsUserAnAdmin, opening the
# default browser) and the known-folder identifiers.
set(CMAKE_C_STANDARD_LIBRARIES "-lws2_32 -lmswsock -lbcrypt -lshell32 -lole32 -luuid")
set(CMAKE_CXX_STANDARD_LIBRARIES "${CMAKE_C_STANDARD_LIBRARIES}")

find_program(RAVLEN_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(RAVLEN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${RAVLEN_WINE})
endif()
