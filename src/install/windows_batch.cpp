// install/windows_batch.cpp: the batch file's bytes and the checks on text for the script.
#include "install/windows_batch.h"

#include "files/utf8.h"
#include "text/utf8.h"
#include "install/error.h"

namespace install {

namespace {

bool has_control_character(std::string_view text) {
  for (const char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative without this cast and
    // count as below 0x20, so a path with an umlaut would be refused.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

[[noreturn]] void refuse(std::string_view what, std::string_view text, std::string_view why) {
  throw Error("install script: " + std::string(what) + " \"" + std::string(text) + "\" " +
              std::string(why));
}

// The shared part of both checks: what cmd could not read back as written.
void check_encoding(std::string_view text, std::string_view what) {
  // UTF-8 goes first because refuse() quotes the text in its message; check_utf8 leaves the text
  // out of its own.
  check_utf8(text, what);
  if (has_control_character(text))
    refuse(what, text, "holds a control character, which would break the script's line");
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

std::string utf8_text(const std::filesystem::path& path, std::string_view what) {
  try {
    // A failed conversion stays nested in the Error thrown below, so a trace still shows its cause
    // beside the name of the value concerned.
    return files::utf8_text(path);
  } catch (const std::exception&) {
    // A Windows path with a lone surrogate has no UTF-8 form.
    std::throw_with_nested(
        Error("install script: " + std::string(what) + " cannot be written as UTF-8 text"));
  }
}

}  // namespace

void check_utf8(std::string_view text, std::string_view what) {
  if (!text::is_valid_utf8(text))
    throw Error("install script: " + std::string(what) + " is not valid UTF-8 text");
}

std::string batch_file_text(std::string_view script) {
  std::string bytes;
  // Room for one added '\r' per 16 characters is only an estimate; a script with shorter lines
  // makes the string grow by itself.
  bytes.reserve(script.size() + script.size() / 16);
  for (std::size_t i = 0; i < script.size(); ++i) {
    // "a\nb\r\nc" becomes "a\r\nb\r\nc": an existing pair is not doubled, and i == 0 keeps the
    // look back inside the text.
    if (script[i] == '\n' && (i == 0 || script[i - 1] != '\r')) bytes += '\r';
    bytes += script[i];
  }
  return bytes;
}

std::string batch_path_text(const std::filesystem::path& path, std::string_view what) {
  auto text = utf8_text(path, what);
  check_encoding(text, what);
  if (text.find('"') != std::string::npos)
    refuse(what, text, "holds '\"', which would end the quoted path in the script");
  if (text.find('%') != std::string::npos)
    refuse(what, text, "holds '%', which cmd would expand in the script");
  // Keep a drive's root ("C:\") and a lone separator whole.
  while (text.size() > 1 && is_separator(text.back()) && text[text.size() - 2] != ':')
    text.pop_back();
  // "C:\app\\" has become "C:\app", while "C:\" stays because ':' comes before its separator. An
  // empty path passes through as empty text.
  return text;
}

void check_batch_option(std::string_view option, std::string_view what) {
  check_encoding(option, what);
  // One character is enough to refuse the option, so the message names the first one found.
  const auto special = option.find_first_of("&|<>^%");
  if (special != std::string_view::npos)
    refuse(what, option,
           std::string("holds '") + option[special] +
               "', which would make cmd run or redirect something else in the script");
}

std::string batch_option_text(const std::filesystem::path& exclusion, std::string_view what) {
  auto text = utf8_text(exclusion, what);
  // Unlike batch_path_text, this keeps a trailing separator as it was given.
  check_batch_option(text, what);
  return text;
}

}  // namespace install
