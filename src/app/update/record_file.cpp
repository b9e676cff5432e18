// app/update/record_file.cpp: reading a record file.
#include "app/update/record_file.h"

#include <fstream>
#include <sstream>

namespace app {

std::optional<std::string> read_record_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::error_code error;
    // A failed open does not tell a missing file from an unreadable one. Only a certain "not
    // there" gives nullopt; if exists() itself fails, the file counts as unreadable.
    if (!std::filesystem::exists(file, error) && !error) return std::nullopt;
    throw std::runtime_error(file.string() + " kann nicht gelesen werden");
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace app
