# SPDX-License-Identifier: Apache-2.0
# Compiles SOURCE with COMPILER (-std=c++17 -fsyntax-only; the headers from
# INCLUDE_DIR and the generated <quorl/version.hpp> from GENERATED_INCLUDE_DIR) once for each of
# the semicolon-separated DEFINES, each of which selects one mistake on the
# line right after its `#if defined(...)` or `#elif defined(...)`. Every
# compile must fail, and its diagnostics must
# - report only failed static assertions whose message starts with "quorl::"
#   (no error from inside the library's templates),
# - name SOURCE at the mistake's line,
# - stay within MAX_LINES lines.
file(STRINGS ${SOURCE} source_lines)
get_filename_component(source_name ${SOURCE} NAME)
set(failures "")
foreach(define IN LISTS DEFINES)
  # The mistake's line: the one after the line that selects it.
  set(line 0)
  set(mistake_line 0)
  foreach(text IN LISTS source_lines)
    math(EXPR line "${line} + 1")
    if(text MATCHES "defined\\(${define}\\)")
      math(EXPR mistake_line "${line} + 1")
      break()
    endif()
  endforeach()
  if(mistake_line EQUAL 0)
    string(APPEND failures "${define}: not found in ${source_name}.\n")
    continue()
  endif()
  execute_process(
    COMMAND ${COMPILER} -std=c++17 -fsyntax-only -I${INCLUDE_DIR} -I${GENERATED_INCLUDE_DIR} -D${define} ${SOURCE}
    OUTPUT_VARIABLE out
    ERROR_VARIABLE out
    RESULT_VARIABLE status)
  string(REGEX MATCHALL "\n" newlines "${out}")
  list(LENGTH newlines count)
  string(REGEX MATCHALL "error: [^\n]*" errors "${out}")
  set(problem "")
  if(status EQUAL 0)
    set(problem "compiled, but must be rejected")
  elseif(NOT errors)
    set(problem "failed without an error")
  elseif(NOT out MATCHES "${source_name}:${mistake_line}:")
    set(problem "the diagnostics do not name line ${mistake_line} of ${source_name}")
  elseif(count GREATER MAX_LINES)
    set(problem "${count} lines of diagnostics, more than ${MAX_LINES}")
  endif()
  foreach(error IN LISTS errors)
    # GCC: "static assertion failed: quorl::..."; Clang: "static_assert failed ... "quorl::...""
    if(NOT error MATCHES "static.assert[a-z]* failed[^\n]*quorl::")
      set(problem "an error other than the library's static_assert: ${error}")
    endif()
  endforeach()
  if(problem)
    string(APPEND failures "${define}: ${problem}:\n${out}\n")
  else()
    message(STATUS "${define}: ${count} lines, at line ${mistake_line}")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
