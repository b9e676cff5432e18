// text/code_page.h: the system's default text encoding, in which other programs (an editor,
// a shell) write the files that the service reads.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace text {

// A code page other than UTF-8, and the conversion of its text to UTF-8.
struct CodePage {
  unsigned number = 0;  // as the system numbers it: 1252 for Western European Windows
  // Throws std::runtime_error naming the code page when `bytes` are not text in it.
  std::function<std::string(std::string_view bytes)> to_utf8;
};

// The system's default text encoding when it is not UTF-8. On Windows that is the ANSI code
// page (GetACP), which older editors and PowerShell 5.1 write, unless the system is set to
// UTF-8 throughout; on POSIX systems the default is UTF-8, and the result is nullopt.
std::optional<CodePage> system_code_page();

}  // namespace text
