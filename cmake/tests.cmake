# corvel_program_test(NAME SOURCES ... [LIBRARIES ...] [DEPENDS ...]
#                     [DEFINITIONS ...] [LABELS ...] [TIMEOUT s])
#
# A test program that runs the built harness and simulated engine as a
# controller would, through tests/e2e's process and server helpers: their
# paths, the repository's and the fake GPU library's compiled in, both
# programs (and DEPENDS) built before it, and its tests discovered with room to
# run (TIMEOUT, 300 s unless given; LABELS, e2e unless given) beside the unit
# tests. Left out of a build of a few folders without both programs (such as
# the thread-sanitizer one).
function(corvel_program_test name)
  if(NOT TARGET gpu-corvel-bench OR NOT TARGET gpu-corvel-sim)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT" "SOURCES;LIBRARIES;DEPENDS;DEFINITIONS;LABELS")
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 300)
  endif()
  if(NOT arg_LABELS)
    set(arg_LABELS e2e)
  endif()
  add_executable(${name} ${arg_SOURCES} ${CMAKE_SOURCE_DIR}/tests/e2e/process.cc)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/e2e)
  target_link_libraries(${name} PRIVATE corvel_flags nlohmann_json::nlohmann_json GTest::gtest_main ${arg_LIBRARIES})
  target_compile_definitions(${name} PRIVATE
    CORVEL_HARNESS_PATH="$<TARGET_FILE:gpu-corvel-bench>"
    CORVEL_SIM_PATH="$<TARGET_FILE:gpu-corvel-sim>"
    CORVEL_REPO_DIR="${CMAKE_SOURCE_DIR}"
    CORVEL_FAKE_NVML_DIR="${CMAKE_BINARY_DIR}/tests/power/fake_nvml"
    ${arg_DEFINITIONS})
  add_dependencies(${name} gpu-corvel-bench gpu-corvel-sim ${arg_DEPENDS})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT ${arg_TIMEOUT} LABELS "${arg_LABELS}")
endfunction()
