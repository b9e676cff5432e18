// files/temp_file.cpp: drawing names until one is new, and the removal of a path.
#include "files/temp_file.h"

#include "files/utf8.h"

#include <random>

namespace files {

std::string random_name_part() {
  std::random_device source;
  std::uniform_int_distribution<unsigned> digit(0, 15);
  std::string part(16, '0');
  for (auto& c : part) c = "0123456789abcdef"[digit(source)];
  return part;
}

std::filesystem::path create_new_file(const std::filesystem::path& dir, std::string_view prefix,
                                      std::string_view suffix, std::string_view bytes,
                                      const std::function<std::string()>& random_part) {
  constexpr int ATTEMPTS = 100;
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    const auto name = std::string(prefix) + random_part() + std::string(suffix);
    const auto path = dir / utf8_path(name);
    if (detail::create_exclusively(path, bytes)) return path;
  }
  throw Error("cannot create a new file in " + dir.string() + ": " + std::to_string(ATTEMPTS) +
              " random names were all taken");
}

void remove_path(const std::filesystem::path& path) {
  // remove_all never follows a link: a link to a directory goes, the directory stays.
  std::filesystem::remove_all(path);
}

}  // namespace files
