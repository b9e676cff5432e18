# quillhold_sanitizers: the sanitizers chosen with QUILLHOLD_SANITIZE, for every target of ours.
add_library(quillhold_sanitizers INTERFACE)
# -fsanitize=undefined leaves out float-cast-overflow (a double too large for the integer it
# is converted to, as a schedule interval in nanoseconds can be); it goes with it here.
if(QUILLHOLD_SANITIZE MATCHES "undefined" AND NOT QUILLHOLD_SANITIZE MATCHES "float-cast-overflow")
  set(QUILLHOLD_SANITIZE "${QUILLHOLD_SANITIZE},float-cast-overflow")
endif()
if(QUILLHOLD_SANITIZE)
  target_compile_options(quillhold_sanitizers INTERFACE
    -fsanitize=${QUILLHOLD_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(quillhold_sanitizers INTERFACE -fsanitize=${QUILLHOLD_SANITIZE})
endif()

# quillhold_defaults: what every target of ours links (warnings, sanitizers).
add_library(quillhold_defaults INTERFACE)
target_link_libraries(quillhold_defaults INTERFACE quillhold_warnings quillhold_sanitizers)
