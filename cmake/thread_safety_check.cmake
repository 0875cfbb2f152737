# SPDX-License-Identifier: Apache-2.0
# Compiles SOURCE with COMPILER under -Wthread-safety -Werror, with each of
# the semicolon-separated DEFINES on its own (or once, without, if none).
# EXPECT is "pass": every compile must succeed; or "fail": every compile
# must fail with a thread-safety diagnostic (any other error fails the check,
# so that a broken test source cannot pass for a caught mistake).
# GENERATED_INCLUDE_DIR holds the generated <quorl/version.hpp>.
if(NOT DEFINES)
  set(DEFINES "QUORL_NO_DEFINE")
endif()
set(failures "")
foreach(define IN LISTS DEFINES)
  execute_process(
    COMMAND ${COMPILER} -std=c++17 -fsyntax-only -Wthread-safety -Werror -I${INCLUDE_DIR} -I${GENERATED_INCLUDE_DIR} -D${define} ${SOURCE}
    OUTPUT_VARIABLE out
    ERROR_VARIABLE out
    RESULT_VARIABLE status)
  if(EXPECT STREQUAL "pass" AND NOT status EQUAL 0)
    string(APPEND failures "${define}: the analysis rejected correct locking:\n${out}\n")
  elseif(EXPECT STREQUAL "fail")
    if(status EQUAL 0)
      string(APPEND failures "${define}: compiled, but the analysis must report it.\n")
    elseif(NOT out MATCHES "-Wthread-safety")
      string(APPEND failures "${define}: failed for another reason than the analysis:\n${out}\n")
    else()
      message(STATUS "${define}: reported as it must be")
    endif()
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
