// update/batch_code_page.h: the bytes in which cmd reads a batch file.
#pragma once

#include <string>
#include <string_view>

namespace update {

// `text` (UTF-8) in the code page in which cmd reads batch files: on Windows the system's
// OEM code page (GetOEMCP: 850 on a German Windows, 437 on an English one; UTF-8 itself when
// the system uses UTF-8 throughout). A batch file is read in its console's code page, not in
// the ANSI code page of other text files, and a new console starts with the OEM one, so a
// path with umlauts reaches the commands unchanged only in that form. On other systems,
// which have no cmd, the text stays UTF-8. Throws update::Error quoting the first line that
// holds a character the code page cannot represent (no look-alike is ever substituted), or
// that is not valid UTF-8.
std::string to_batch_code_page(std::string_view text);

}  // namespace update
