// files/utf8.h: paths to and from the service's UTF-8 text. Inside the service every text is
// UTF-8; a std::filesystem::path made from a plain std::string is not read as UTF-8 on
// Windows (libstdc++ takes each byte as one character there), so paths that come from text
// (settings, configuration, archive entries) are made here, and paths are written as text
// here.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace files {

inline std::filesystem::path utf8_path(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string utf8_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace files
