# ctest runs each test suite of a test program as one test, "<program>:<suite>" (nimbo_core_tests'
# RouteSpec is core:RouteSpec): the program with --gtest_filter=<suite>.*. A sanitized program pays its start-up and its leak check once per
# process, so one process per test made the test run ten times longer than its tests. A failed
# suite's output names each failed test ("[  FAILED  ] Suite.Test"); a suite whose tests all
# skipped counts as skipped.
#
# Included by the build, it defines nimbo_add_test_suites(); run as a script after each link of a
# test program, it lists the program's suites into the file ctest includes.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  set(NIMBO_TEST_SUITES_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

  # Registers the suites of test program `target`, each with the time limit `timeout` (seconds).
  function(nimbo_add_test_suites target timeout)
    string(REGEX REPLACE "^nimbo_(.*)_tests$" "\\1" prefix "${target}")
    set(tests_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
    set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
    add_custom_command(TARGET ${target} POST_BUILD
      BYPRODUCTS "${tests_file}"
      COMMAND "${CMAKE_COMMAND}" -D "PROGRAM=$<TARGET_FILE:${target}>"
              -D "WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}" -D "TIMEOUT=${timeout}" -D "PREFIX=${prefix}"
              -D "OUTPUT=${tests_file}" -P "${NIMBO_TEST_SUITES_SCRIPT}"
      VERBATIM)
    file(WRITE "${include_file}"
      "if(EXISTS \"${tests_file}\")\n"
      "  include(\"${tests_file}\")\n"
      "else()\n"
      "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
  endfunction()
  return()
endif()

execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIR}" TIMEOUT 60
  OUTPUT_VARIABLE listing RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${result}):\n${listing}${errors}")
endif()

# A suite line is the suite's name and a dot, with the type parameter of a typed suite after '#';
# test lines are indented.
string(REPLACE ";" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
# Skipped: nothing passed, and the output ends with the list of skipped tests (a failure or a
# sanitizer report would follow it).
set(nl "\n")
set(skipped "\\[  PASSED  \\] 0 tests\\.${nl}\\[  SKIPPED \\] [0-9]+ tests?, listed below:${nl}")
string(APPEND skipped "(\\[  SKIPPED \\] [^${nl}]*${nl})*$")
set(script "")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( +#.*)?$")
    continue()
  endif()
  set(suite "${CMAKE_MATCH_1}")
  if(suite MATCHES "(^|/)DISABLED_")
    continue()
  endif()
  string(APPEND script
    "add_test(${PREFIX}:${suite} [==[${PROGRAM}]==] --gtest_filter=${suite}.*)\n"
    "set_tests_properties(${PREFIX}:${suite} PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==] "
    "TIMEOUT ${TIMEOUT} SKIP_REGULAR_EXPRESSION [==[${skipped}]==])\n")
endforeach()
file(WRITE "${OUTPUT}" "${script}")
