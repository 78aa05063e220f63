# GoogleTest programs as CTest entries: one entry per program, not one per test case. A
# sanitizer-tree process costs seconds to start and to leak-scan at exit, so an entry per
# case multiplied that cost by the number of cases. On a failure CTest's --output-on-failure
# shows the program's own output, which names every failed case with its message.
#
# tests/test_costs.txt holds the measured seconds (whole numbers) of each program and script
# entry. CTest starts the costliest entries first, so a long one does not begin last and hold
# the run's end; a program much longer than the rest is split into shards (GoogleTest's own
# sharding), whose cases then run in parallel, one process per shard.

file(STRINGS ${CMAKE_SOURCE_DIR}/tests/test_costs.txt kestrune_cost_lines REGEX "^[A-Za-z]")
foreach(line IN LISTS kestrune_cost_lines)
  string(REGEX MATCHALL "[^ \t]+" fields "${line}")
  list(LENGTH fields field_count)
  if(NOT field_count EQUAL 2)
    message(FATAL_ERROR "tests/test_costs.txt: \"${line}\" is not \"<entry> <seconds>\"")
  endif()
  list(GET fields 0 entry)
  list(GET fields 1 seconds)
  set_property(GLOBAL PROPERTY KESTRUNE_TEST_COST_${entry} ${seconds})
endforeach()

# kestrune_test_cost(<entry> [<seconds>]): gives a CTest entry of this directory its measured
# cost, or `seconds` when given.
function(kestrune_test_cost entry)
  if(ARGC GREATER 1)
    set(seconds ${ARGV1})
  else()
    get_property(seconds GLOBAL PROPERTY KESTRUNE_TEST_COST_${entry})
  endif()
  if(seconds)
    set_tests_properties(${entry} PROPERTIES COST ${seconds})
  endif()
endfunction()

# kestrune_test_costs(): gives every entry of this directory that has no cost yet its measured
# one. A directory that adds entries of its own (scripts, tools, fuzz corpora) calls it last.
function(kestrune_test_costs)
  get_property(entries DIRECTORY PROPERTY TESTS)
  foreach(entry IN LISTS entries)
    get_test_property(${entry} COST cost)
    if(NOT cost)
      kestrune_test_cost(${entry})
    endif()
  endforeach()
endfunction()

# A program measured at more than this many seconds runs as shards of about this length.
set(KESTRUNE_SHARD_SECONDS 60)

# kestrune_add_test_program(<program> WORKING_DIRECTORY <dir> [ENVIRONMENT <var=value>...])
# The CTest entry of a GoogleTest program, named after it; a long one (by its measured cost)
# becomes shards named <program>_shard_<i>.
function(kestrune_add_test_program program)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "WORKING_DIRECTORY" "ENVIRONMENT")
  get_property(seconds GLOBAL PROPERTY KESTRUNE_TEST_COST_${program})
  set(shards 1)
  if(seconds)
    math(EXPR shards "(${seconds} + ${KESTRUNE_SHARD_SECONDS} - 1) / ${KESTRUNE_SHARD_SECONDS}")
    if(shards GREATER 8)
      set(shards 8)
    elseif(shards LESS 1)
      set(shards 1)
    endif()
    math(EXPR seconds "${seconds} / ${shards}")
  endif()
  math(EXPR last "${shards} - 1")
  foreach(index RANGE ${last})
    set(environment ${arg_ENVIRONMENT})
    if(shards EQUAL 1)
      set(entry ${program})
    else()
      set(entry ${program}_shard_${index})
      list(APPEND environment GTEST_TOTAL_SHARDS=${shards} GTEST_SHARD_INDEX=${index})
    endif()
    add_test(NAME ${entry} COMMAND ${program} WORKING_DIRECTORY ${arg_WORKING_DIRECTORY})
    # A whole program runs longer than one case did: the bound is the program's. A hung case
    # still ends the entry, and the output shows the case that started last.
    set_tests_properties(${entry} PROPERTIES TIMEOUT 900 ENVIRONMENT "${environment}")
    kestrune_test_cost(${entry} ${seconds})
  endforeach()
endfunction()
