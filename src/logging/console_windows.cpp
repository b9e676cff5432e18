// logging/console_windows.cpp: the console's code pages set to UTF-8.
#include "logging/console.h"

#include <windows.h>

namespace logging {

void prepare_console() {
  // Text inside the service is UTF-8 throughout; the console's default code page (850 or
  // 1252 in Western Europe) would show every umlaut as two wrong characters.
  ::SetConsoleOutputCP(CP_UTF8);
  ::SetConsoleCP(CP_UTF8);
}

}  // namespace logging
