# The Windows build: static programs, Unicode Windows API, tests run under wine.
if(CMAKE_CROSSCOMPILING AND NOT QUILLHOLD_WINDOWS_DEPS)
  message(FATAL_ERROR "QUILLHOLD_WINDOWS_DEPS is not set: give it the prefix that "
    "scripts/windows-deps.sh prints, e.g. QUILLHOLD_WINDOWS_DEPS=$(scripts/windows-deps.sh) "
    "cmake --preset windows")
endif()
if(NOT CMAKE_CROSSCOMPILING_EMULATOR AND CMAKE_CROSSCOMPILING)
  find_program(QUILLHOLD_WINE wine REQUIRED)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUILLHOLD_WINE})
endif()
# Windows 10 API level; wide-character API names; no min/max macros from windows.h.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX
  WIN32_LEAN_AND_MEAN)
# Every test of this tree carries the label the test command selects the Windows tests by.
set_property(DIRECTORY APPEND PROPERTY LABELS windows)
