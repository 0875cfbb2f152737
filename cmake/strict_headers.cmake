# SPDX-License-Identifier: Apache-2.0
# Compiles each public header of one folder on its own, as a user's strict
# build would see it through plain -I paths (the pkg-config route): COMPILER
# with C++17 and the warning set below as errors, -fsyntax-only. FOLDER is
# a folder under INCLUDE_DIR/quorl ("." for the top-level headers, with the
# generated ones of GENERATED_INCLUDE_DIR/quorl); its subfolders are
# included. Lists every header that warns, with the compiler's words.
set(flags -std=c++17 -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wconversion -Wsign-conversion
          -Wold-style-cast -Werror)
if(FOLDER STREQUAL ".")
  file(GLOB headers RELATIVE ${INCLUDE_DIR} ${INCLUDE_DIR}/quorl/*.hpp)
  file(GLOB generated RELATIVE ${GENERATED_INCLUDE_DIR} ${GENERATED_INCLUDE_DIR}/quorl/*.hpp)
  list(APPEND headers ${generated})
else()
  file(GLOB_RECURSE headers RELATIVE ${INCLUDE_DIR} ${INCLUDE_DIR}/quorl/${FOLDER}/*.hpp)
endif()
list(SORT headers)
if(NOT headers)
  message(FATAL_ERROR "no headers under quorl/${FOLDER}")
endif()

set(failures "")
foreach(header IN LISTS headers)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E echo "#include <${header}>"
    COMMAND ${COMPILER} ${flags} -I${INCLUDE_DIR} -I${GENERATED_INCLUDE_DIR} -x c++ -fsyntax-only -
    OUTPUT_VARIABLE out
    ERROR_VARIABLE out
    RESULT_VARIABLE status)
  if(status EQUAL 0)
    message(STATUS "${header}: clean")
  else()
    string(APPEND failures "${header}:\n${out}\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "Headers that do not compile cleanly on their own with ${COMPILER} ${flags}:\n${failures}")
endif()
