// update/batch_code_page_posix.cpp: without cmd, batch text stays UTF-8.
#include "update/batch_code_page.h"

#include "update/error.h"
#include "update/windows_batch.h"

namespace update {

std::string to_batch_code_page(std::string_view text) {
  check_utf8(text, "batch script");
  return std::string(text);
}

}  // namespace update
