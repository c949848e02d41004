# Every source folder is one static library made of the .cpp files in it.
# A folder whose entry point exists (main.cpp) also yields its program.
function(kyv_library name)
  cmake_parse_arguments(ARG "" "PROGRAM" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  if(ARG_PROGRAM AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
    add_executable(${ARG_PROGRAM} ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
    target_link_libraries(${ARG_PROGRAM} PRIVATE ${name})
    set_target_properties(${ARG_PROGRAM} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
  endif()
endfunction()

# A test of the suite: COMMAND runs in a temporary folder of its own where
# .ci/test asks for one (cmake/own-tmpdir); in a sanitizer build through the
# report check, unless the command does that itself (RAW).
function(kyv_add_test name)
  cmake_parse_arguments(ARG "RAW" "" "COMMAND" ${ARGN})
  if(KYV_SANITIZE AND NOT ARG_RAW)
    # Reports of the programs the tests start count as failures too.
    list(PREPEND ARG_COMMAND ${PROJECT_SOURCE_DIR}/cmake/sanitized-run)
  endif()
  add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/cmake/own-tmpdir ${name} ${ARG_COMMAND})
endfunction()

# One test binary per library or subsystem: tests/<folder>/*.cpp.
function(kyv_test name folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE kyv_testsupport ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Test data beside the sources; __FILE__ is relative under ccache's base_dir.
  target_compile_definitions(${name} PRIVATE KYV_TESTS_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  kyv_add_test(${name} COMMAND $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "KYV_BIN_DIR=${PROJECT_BINARY_DIR}/bin" TIMEOUT 600)
endfunction()

function(kyv_bench name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  add_executable(bench_${name} ${sources})
  target_link_libraries(bench_${name} PRIVATE ${ARGN} benchmark::benchmark)
  set_target_properties(bench_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()

# The Qt tests and the programs they start go without a session bus. With
# no address libdbus "autolaunches" one where there is a display: it forks
# the program from its D-Bus thread to run dbus-launch, and in a sanitized
# build such a fork of a program with many threads can hang for good before
# its exec (in the sanitizer's allocator), its parent waiting for it. An
# address of no known transport makes Qt do without the bus at once.
set(KYV_QT_TEST_ENVIRONMENT "DBUS_SESSION_BUS_ADDRESS=disabled:")

# One Qt Test program per folder (tests/<folder>/*.cpp, QTEST_MAIN), run
# without a display unless the test sets one up itself.
function(kyv_qt_test name folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  add_executable(${name} ${sources})
  set_target_properties(${name} PROPERTIES AUTOMOC ON RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/${folder})
  target_link_libraries(${name} PRIVATE kyv_testsupport ${ARG_DEPS} Qt5::Test)
  target_compile_definitions(${name} PRIVATE KYV_TESTS_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  kyv_add_test(${name} COMMAND $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "KYV_BIN_DIR=${PROJECT_BINARY_DIR}/bin;QT_QPA_PLATFORM=offscreen;${KYV_QT_TEST_ENVIRONMENT}" TIMEOUT 600)
endfunction()
