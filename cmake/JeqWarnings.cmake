# Warnings as errors for the project's own targets.
function(jeq_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
endfunction()
