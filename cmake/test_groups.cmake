# Writes the CTest file that runs the test binary's tests one suite at a time: the tests of a suite share one
# process. Each test still starts from the state its fixture makes; what is shared is the start of the
# (sanitizer) process, which costs more than many tests do.
#
# A group's name is its gtest filter ("Suite.A:Suite.B"), so `ctest -R <test name>` still finds a test and
# the name can be handed to --gtest_filter as it stands.
#
# Run in script mode after each link: cmake -D TEST_BINARY=... -D OUTPUT=... -D TEST_TIMEOUT=120
#   -P test_groups.cmake

execute_process(COMMAND "${TEST_BINARY}" --gtest_list_tests
                OUTPUT_VARIABLE listing
                RESULT_VARIABLE result
                TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "listing the tests of ${TEST_BINARY} failed (${result}):\n${listing}")
endif()

string(REPLACE "\n" ";" lines "${listing}")
set(groups "")
set(current "")
set(suite "")

macro(close_group)
  if(NOT current STREQUAL "")
    list(APPEND groups "${current}")
  endif()
  set(current "")
endmacro()

foreach(line IN LISTS lines)
  # Suite lines start in the first column and end with a dot; test lines are indented. Comments that
  # gtest adds after a name ("# GetParam() = ...") are dropped.
  string(REGEX REPLACE " *#.*$" "" line "${line}")
  if(line MATCHES "^([^ ].*)\\.$")
    close_group()
    set(suite "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  +([^ ]+)$")
    if(suite STREQUAL "")
      message(FATAL_ERROR "a test without a suite in the listing of ${TEST_BINARY}: ${line}")
    endif()
    if(current STREQUAL "")
      set(current "${suite}.${CMAKE_MATCH_1}")
    else()
      set(current "${current}:${suite}.${CMAKE_MATCH_1}")
    endif()
  endif()
endforeach()
close_group()

set(content "")
foreach(group IN LISTS groups)
  string(REPLACE ":" ";" members "${group}")
  list(LENGTH members count)
  math(EXPR timeout "${TEST_TIMEOUT} * ${count}")
  string(APPEND content
         "add_test([=[${group}]=] \"${TEST_BINARY}\" [=[--gtest_filter=${group}]=])\n"
         "set_tests_properties([=[${group}]=] PROPERTIES TIMEOUT ${timeout})\n")
endforeach()
file(WRITE "${OUTPUT}" "${content}")
