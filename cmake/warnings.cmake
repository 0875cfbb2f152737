# quorl_warnings(target): the warning set every target of the project uses.
function(quorl_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
endfunction()
