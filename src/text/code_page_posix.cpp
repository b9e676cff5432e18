// text/code_page_posix.cpp: the default text encoding is UTF-8.
#include "text/code_page.h"

namespace text {

std::optional<CodePage> system_code_page() { return std::nullopt; }

}  // namespace text
