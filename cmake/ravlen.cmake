# ravlen_module(<name> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
# One static library per engine module: ravlen_<name>. Headers are included as
# "<module>/<header>.h" relative to app/backend/engine, the modules' only include root, so no
# engine module can include anything of the server.
function(ravlen_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(ravlen_${name} STATIC ${M_SOURCES})
  target_include_directories(ravlen_${name} PUBLIC ${PROJECT_SOURCE_DIR}/app/backend/engine)
  target_link_libraries(ravlen_${name} PUBLIC ${M_PUBLIC_DEPS} nlohmann_json::nlohmann_json Threads::Threads
                                       PRIVATE ${M_DEPS})
endfunction()

# ravlen_server_part(<folder> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
# One static library per folder of app/backend/server: ravlen_<folder>. Its headers are included
# as "server/<folder>/<header>.h", and only by the targets that link it: each part's include
# root is a folder of the build tree that holds nothing but a link to its own source folder, so
# a header of a part that a target does not link is not found.
function(ravlen_server_part folder)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  set(root ${CMAKE_BINARY_DIR}/include/${folder})
  file(MAKE_DIRECTORY ${root}/server)
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/server/${folder} SYMBOLIC)
  add_library(ravlen_${folder} STATIC ${M_SOURCES})
  target_include_directories(ravlen_${folder} PUBLIC ${root})
  target_link_libraries(ravlen_${folder} PUBLIC ${M_PUBLIC_DEPS} nlohmann_json::nlohmann_json Threads::Threads
                                         PRIVATE ${M_DEPS})
endfunction()

# ravlen_test(<name> SOURCES ... DEPS ... [LABELS ...])
# A GoogleTest program build/tests/<name>; every TEST becomes one CTest case.
function(ravlen_test name)
  if(NOT RAVLEN_BUILD_TESTS)
    return()
  endif()
  # A build can make only some of the test programs (the Windows cross build lists the ones it
  # runs under Wine in RAVLEN_TEST_PROGRAMS).
  if(DEFINED RAVLEN_TEST_PROGRAMS AND NOT name IN_LIST RAVLEN_TEST_PROGRAMS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    RAVLEN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    RAVLEN_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(labels unit)
  if(T_LABELS)
    set(labels ${T_LABELS})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${labels}")
endfunction()
