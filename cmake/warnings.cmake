# SPDX-License-Identifier: Apache-2.0
# quorl_warnings(target): the warning set every target of the project uses,
# and the sanitizers of QUORL_SANITIZER (cmake/sanitizer.cmake). Warnings are
# errors when quorl is built as the top-level project (CI, the presets), not
# when a parent project adds it with add_subdirectory.
option(QUORL_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" ${PROJECT_IS_TOP_LEVEL})

function(quorl_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(QUORL_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  quorl_sanitize(${target})
endfunction()
