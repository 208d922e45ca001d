# ctest runs the test suites of a test program in groups of up to NIMBO_SUITES_PER_TEST, each group one
# test named after its first suite and the count of the others, "<program>:<suite>" or
# "<program>:<suite>+<n>" (nimbo_core_tests' RouteSpec and the five after it are core:RouteSpec+5): the
# program with --gtest_filter=<suite>.*:<next suite>.*... A sanitized program pays its start-up (its
# shared library's relocations) and its leak check once per process, about 0.4 s of CPU: one process
# per test made the test run ten times longer than its tests, and one per suite still spent a fifth of
# a two-core run on it. A failed group's output names each failed test ("[  FAILED  ] Suite.Test");
# a group whose tests all skipped counts as skipped.
#
# Included by the build, it defines nimbo_add_test_suites(); run as a script after each link of a
# test program, it lists the program's suites into the file ctest includes.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  set(NIMBO_TEST_SUITES_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

  set(NIMBO_SUITES_PER_TEST 6 CACHE STRING "Most test suites ctest runs in one process")

  # Registers the suites of test program `target` in groups, each with the time limit `timeout` (seconds);
  # a third argument sets the most suites in a group for this program.
  function(nimbo_add_test_suites target timeout)
    set(per_test ${NIMBO_SUITES_PER_TEST})
    if(ARGC GREATER 2)
      set(per_test ${ARGV2})
    endif()
    string(REGEX REPLACE "^nimbo_(.*)_tests$" "\\1" prefix "${target}")
    set(tests_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
    set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
    add_custom_command(TARGET ${target} POST_BUILD
      BYPRODUCTS "${tests_file}"
      COMMAND "${CMAKE_COMMAND}" -D "PROGRAM=$<TARGET_FILE:${target}>"
              -D "WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}" -D "TIMEOUT=${timeout}" -D "PREFIX=${prefix}"
              -D "PER_TEST=${per_test}"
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
set(suites "")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( +#.*)?$")
    continue()
  endif()
  set(suite "${CMAKE_MATCH_1}")
  if(suite MATCHES "(^|/)DISABLED_")
    continue()
  endif()
  list(APPEND suites "${suite}")
endforeach()

set(script "")
list(LENGTH suites count)
set(first 0)
while(first LESS count)
  math(EXPR last "${first} + ${PER_TEST} - 1")
  if(last GREATER_EQUAL count)
    math(EXPR last "${count} - 1")
  endif()
  list(GET suites ${first} name)
  math(EXPR others "${last} - ${first}")
  if(others GREATER 0)
    string(APPEND name "+${others}")
  endif()
  set(filter "")
  foreach(i RANGE ${first} ${last})
    list(GET suites ${i} suite)
    string(APPEND filter "${suite}.*:")
  endforeach()
  string(REGEX REPLACE ":$" "" filter "${filter}")
  string(APPEND script
    "add_test(${PREFIX}:${name} [==[${PROGRAM}]==] --gtest_filter=${filter})\n"
    "set_tests_properties(${PREFIX}:${name} PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==] "
    "TIMEOUT ${TIMEOUT} SKIP_REGULAR_EXPRESSION [==[${skipped}]==])\n")
  math(EXPR first "${last} + 1")
endwhile()
file(WRITE "${OUTPUT}" "${script}")
