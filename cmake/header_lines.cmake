# SPDX-License-Identifier: Apache-2.0
cmake_policy(SET CMP0057 NEW)  # if(IN_LIST)
# Preprocesses every public header under INCLUDE_DIR on its own with
# COMPILER (-std=c++17) and writes (OUTPUT) or checks (BUDGETS) the number of
# lines each one expands to. A budget is the measured count plus a twentieth,
# rounded up to a hundred: room for the header's own growth, none for a
# heavy standard header (<functional>, <ostream>, <cmath> add thousands).
# The budget file holds one "<lines> <header>" per line, sorted by header.
# GENERATED_INCLUDE_DIR, where given, is searched too (<quorl/version.hpp>,
# which the umbrella header includes) but its headers have no budget.
#
# With RATIOS instead, it holds headers to a ratio of the standard headers
# they stand in for, counted alike with the same COMPILER and standard
# library: the non-blank lines of the translation unit preprocessed with -P
# (no line markers, which depend on how many files a header is split into).
# The ratio file holds one "<limit> <header> <standard header>..." per line
# ("#" starts a comment); the limit has two decimals.
file(GLOB_RECURSE headers RELATIVE ${INCLUDE_DIR} ${INCLUDE_DIR}/quorl/*.hpp)
list(SORT headers)
set(generated_include)
if(GENERATED_INCLUDE_DIR)
  set(generated_include -I${GENERATED_INCLUDE_DIR})
endif()

# lines_of(header var): the preprocessed length of `#include <header>`.
function(lines_of header var)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E echo "#include <${header}>"
    COMMAND ${COMPILER} -std=c++17 -I${INCLUDE_DIR} ${generated_include} -x c++ -E -
    OUTPUT_VARIABLE expanded
    ERROR_VARIABLE errors
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${header} does not preprocess on its own:\n${errors}")
  endif()
  string(REGEX MATCHALL "\n" newlines "${expanded}")
  list(LENGTH newlines count)
  set(${var} ${count} PARENT_SCOPE)
endfunction()

# code_lines_of(var header...): the non-blank lines of one translation unit
# that includes each header in turn, preprocessed with -P.
function(code_lines_of var)
  set(source "")
  foreach(header IN LISTS ARGN)
    string(APPEND source "#include <${header}>\n")
  endforeach()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E echo "${source}"
    COMMAND ${COMPILER} -std=c++17 -I${INCLUDE_DIR} ${generated_include} -x c++ -E -P -
    OUTPUT_VARIABLE expanded
    ERROR_VARIABLE errors
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN} do not preprocess:\n${errors}")
  endif()
  # Blanks out, runs of newlines to one: one newline is left per line that
  # held anything else.
  string(REGEX REPLACE "[ \t\r]+" "" expanded "${expanded}")
  string(REGEX REPLACE "\n\n+" "\n" expanded "\n${expanded}\n")
  string(REGEX MATCHALL "\n" newlines "${expanded}")
  list(LENGTH newlines count)
  math(EXPR count "${count} - 1")
  set(${var} ${count} PARENT_SCOPE)
endfunction()

if(DEFINED RATIOS)
  file(STRINGS ${RATIOS} entries)
  set(failures "")
  foreach(entry IN LISTS entries)
    if(entry MATCHES "^[ \t]*(#|$)")
      continue()
    endif()
    if(NOT entry MATCHES "^([0-9]+)[.]([0-9][0-9]) ([^ ]+) (.+)$")
      message(FATAL_ERROR "${RATIOS}: malformed line \"${entry}\" "
                          "(want \"<limit, two decimals> <header> <standard header>...\")")
    endif()
    set(limit_text "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}")
    math(EXPR limit "${CMAKE_MATCH_1} * 100 + ${CMAKE_MATCH_2}")
    set(header ${CMAKE_MATCH_3})
    string(REPLACE " " ";" peers "${CMAKE_MATCH_4}")
    code_lines_of(count ${header})
    code_lines_of(peer_count ${peers})
    # The ratio with three decimals, cut (not rounded) so that it never
    # reads as within a limit it is over.
    math(EXPR thousandths "${count} * 1000 / ${peer_count}")
    math(EXPR whole "${thousandths} / 1000")
    math(EXPR part "${thousandths} % 1000 + 1000")
    string(SUBSTRING "${part}" 1 3 part)
    string(REPLACE ";" "> <" peer_names "<${peers}>")
    string(CONCAT report "${header}: ${count} lines, ${whole}.${part}x the ${peer_count} of ${peer_names} "
                  "(limit ${limit_text}x)")
    # Over the limit when count / peer_count > limit / 100, in integers.
    math(EXPR allowed "${limit} * ${peer_count}")
    math(EXPR scaled "${count} * 100")
    if(scaled GREATER allowed)
      string(APPEND report ": over")
      string(APPEND failures "${report}.\n")
    endif()
    message(STATUS "${report}")
  endforeach()
  if(failures)
    message(FATAL_ERROR "${failures}"
                        "A header over its ratio includes more than it uses, or holds inline what a "
                        "definition in src/ could hold.")
  endif()
  return()
endif()

set(update_hint "Add or refresh the budgets with: cmake --build <build-dir> --target update-header-budgets\n"
                "and commit the rewritten ${BUDGETS}${OUTPUT}.")

if(DEFINED OUTPUT)
  set(text "")
  foreach(header IN LISTS headers)
    lines_of(${header} count)
    math(EXPR budget "((${count} * 21 / 20) + 99) / 100 * 100")
    string(APPEND text "${budget} ${header}\n")
  endforeach()
  file(WRITE ${OUTPUT} "${text}")
  return()
endif()

file(STRINGS ${BUDGETS} entries)
set(failures "")
set(budgeted "")
foreach(entry IN LISTS entries)
  if(NOT entry MATCHES "^([0-9]+) (.+)$")
    message(FATAL_ERROR "${BUDGETS}: malformed line \"${entry}\" (want \"<lines> <header>\")")
  endif()
  set(budget_${CMAKE_MATCH_2} ${CMAKE_MATCH_1})
  list(APPEND budgeted ${CMAKE_MATCH_2})
endforeach()
foreach(header IN LISTS headers)
  lines_of(${header} count)
  if(NOT DEFINED budget_${header})
    string(APPEND failures "${header}: ${count} lines and no budget.\n")
  elseif(count GREATER budget_${header})
    string(APPEND failures "${header}: ${count} lines, over its budget of ${budget_${header}}.\n")
  else()
    message(STATUS "${header}: ${count} of ${budget_${header}} lines")
  endif()
endforeach()
foreach(header IN LISTS budgeted)
  if(NOT header IN_LIST headers)
    string(APPEND failures "${header}: a budget for a header that no longer exists.\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}"
                      "A header over its budget includes more than it uses: include what it uses "
                      "(<iosfwd> for a declaration, no <functional> for one invoke).\n" ${update_hint})
endif()
