# SPDX-License-Identifier: Apache-2.0
# QUORL_SANITIZER: the sanitizers every target of the project is built with,
# a comma-separated subset of address, thread and undefined (address and
# thread exclude each other); empty for none. The asan and tsan presets set
# it. quorl_sanitize(target) applies it; quorl_warnings calls it, so every
# target that takes the project's warnings is instrumented alike.
set(QUORL_SANITIZER "" CACHE STRING "Sanitizers: a comma-separated subset of address, thread, undefined")
set_property(CACHE QUORL_SANITIZER PROPERTY STRINGS "" address thread undefined "address,undefined")

string(REPLACE "," ";" QUORL_SANITIZERS "${QUORL_SANITIZER}")
foreach(sanitizer IN LISTS QUORL_SANITIZERS)
  if(NOT sanitizer MATCHES "^(address|thread|undefined)$")
    message(FATAL_ERROR "QUORL_SANITIZER: unknown sanitizer \"${sanitizer}\" (address, thread, undefined)")
  endif()
endforeach()
if("address" IN_LIST QUORL_SANITIZERS AND "thread" IN_LIST QUORL_SANITIZERS)
  message(FATAL_ERROR "QUORL_SANITIZER: address and thread cannot be combined")
endif()

function(quorl_sanitize target)
  if(NOT QUORL_SANITIZER)
    return()
  endif()
  target_compile_options(${target} PRIVATE -fsanitize=${QUORL_SANITIZER} -fno-omit-frame-pointer)
  target_link_options(${target} PRIVATE -fsanitize=${QUORL_SANITIZER})
  if("undefined" IN_LIST QUORL_SANITIZERS)
    # A finding ends the run instead of scrolling past.
    target_compile_options(${target} PRIVATE -fno-sanitize-recover=all)
  endif()
endfunction()
