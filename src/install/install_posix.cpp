// install/install_posix.cpp: the installers' system-bound parts outside Windows: batch text
// stays UTF-8 without cmd, and there is no administrator prompt.
#include "install/install.h"

#include "install/windows_batch.h"

namespace install {

std::string to_batch_code_page(std::string_view text) {
  check_utf8(text, "batch script");
  return std::string(text);
}

void run_elevated(const std::filesystem::path& batch_file) {
  throw Error("cannot start " + batch_file.string() +
              " with administrator rights: not available on this system");
}

}  // namespace install
