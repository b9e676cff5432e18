// tests/support/file_text.h: a file's whole text, read or written in one call.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace test_support {

// The whole of `file`, byte for byte, as far as it can be read; empty when it cannot be
// opened (a log a server has not written yet, a file that is gone). A read that fails midway
// (a /proc entry of a process that has just ended) ends the text there and throws nothing:
// the stream's insertion of a buffer catches what the buffer throws.
inline std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  return text.str();
}

// Replaces `file` with `text`, byte for byte. Throws std::runtime_error naming the file when
// it cannot be written.
inline void write_file(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace test_support
