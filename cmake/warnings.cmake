# quillhold_warnings: the warning set every target of ours links.
add_library(quillhold_warnings INTERFACE)
target_compile_options(quillhold_warnings INTERFACE -Wall -Wextra -Wpedantic)
if(QUILLHOLD_WERROR)
  target_compile_options(quillhold_warnings INTERFACE -Werror)
endif()
# A unity build (CMAKE_UNITY_BUILD, every preset) compiles each source as included by a
# generated one, and GCC then takes it for a header: a class of the source with a member of a
# type from the source's anonymous namespace is reported (-Wsubobject-linkage), though the
# type is still that one source's own. A tree configured with CMAKE_UNITY_BUILD=OFF compiles
# one source at a time and keeps the warning, and with it the check of the real headers.
target_compile_options(quillhold_warnings INTERFACE
  $<$<BOOL:$<TARGET_PROPERTY:UNITY_BUILD>>:-Wno-subobject-linkage>)
