# Libraries for the Windows cross build. Debian ships no MinGW builds of them, so the build takes
# what is portable from the host: the header-only libraries (nlohmann-json, Boost's Asio and
# Beast) through a folder that holds only their headers (the host's /usr/include as a whole
# would put glibc's headers before MinGW's), and GoogleTest from the source that libgtest-dev
# ships. The system's own services replace the rest (BCrypt instead of libcrypto), and the
# macOS property-list reader (pugixml) is not built at all.
set(RAVLEN_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${RAVLEN_HOST_HEADERS})
foreach(dir nlohmann boost)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "Windows build: /usr/include/${dir} is missing (scripts/install-deps.sh libs)")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${RAVLEN_HOST_HEADERS}/${dir} SYMBOLIC)
endforeach()

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${RAVLEN_HOST_HEADERS})
add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
target_include_directories(Boost::headers SYSTEM INTERFACE ${RAVLEN_HOST_HEADERS})
set(Boost_FOUND TRUE)

if(RAVLEN_BUILD_TESTS)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # Defines GTest::gtest, GTest::gtest_main, GTest::gmock and GTest::gmock_main itself.
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()

# The test programs that the Windows build makes and runs under Wine: the ones with Windows code
# of their own. The platform-neutral modules are tested by the Linux build.
set(RAVLEN_TEST_PROGRAMS core_test platform_test io_test device_scanner_test drive_tester_test drive_storage_test engine_windows_test
                          launcher_windows_test)
