# quillhold_warnings: the warning set every target of ours links.
add_library(quillhold_warnings INTERFACE)
target_compile_options(quillhold_warnings INTERFACE -Wall -Wextra -Wpedantic)
if(QUILLHOLD_WERROR)
  target_compile_options(quillhold_warnings INTERFACE -Werror)
endif()
