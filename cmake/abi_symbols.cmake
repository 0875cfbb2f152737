# SPDX-License-Identifier: Apache-2.0
# Writes (OUTPUT) or checks (EXPECTED) the demangled, sorted list of the
# names of the symbols that LIBRARY defines and exports.
execute_process(
  COMMAND nm -D --defined-only -C ${LIBRARY}
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(symbols)
foreach(line IN LISTS lines)
  # "<address> <kind> <name>": keep the name. Kinds and the number of
  # constructor/destructor variants differ between compilers.
  if(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] (.*)$")
    list(APPEND symbols "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES symbols)
list(SORT symbols)
list(JOIN symbols "\n" text)
set(text "${text}\n")
if(DEFINED OUTPUT)
  file(WRITE ${OUTPUT} "${text}")
else()
  file(READ ${EXPECTED} expected)
  if(NOT expected STREQUAL text)
    file(WRITE ${ACTUAL} "${text}")
    message(FATAL_ERROR "The exported symbols differ from ${EXPECTED}; see ${ACTUAL}.\n"
                        "Review with: diff ${EXPECTED} ${ACTUAL}\n"
                        "Accept with: cmake --build <build-dir> --target update-abi")
  endif()
endif()
