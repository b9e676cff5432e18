// text/code_page_windows.cpp: the ANSI code page, converted through UTF-16.
#include "text/code_page.h"

#include <stdexcept>

#include <windows.h>

namespace text {
namespace {

std::runtime_error not_text(UINT code_page) {
  return std::runtime_error("kein gültiger Text in der Codepage " + std::to_string(code_page));
}

std::string to_utf8(UINT code_page, std::string_view bytes) {
  // MultiByteToWideChar fails on a length of zero, so without this return an empty text would be
  // reported as invalid.
  if (bytes.empty()) return {};
  const int in = static_cast<int>(bytes.size());
  // With no output buffer the call only measures. MB_ERR_INVALID_CHARS makes it return 0 on an
  // undefined byte instead of substituting a character.
  const int wide_size =
      MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(), in, nullptr, 0);
  if (wide_size <= 0) throw not_text(code_page);
  std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
  MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(), in, wide.data(), wide_size);
  // Measured anew because lengths differ: in code page 1252 the byte 0xE4 (ä) is one UTF-16 unit
  // but two UTF-8 bytes.
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_size, nullptr, 0, nullptr, nullptr);
  if (size <= 0) throw not_text(code_page);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_size, out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace

std::optional<CodePage> system_code_page() {
  const UINT code_page = GetACP();
  if (code_page == CP_UTF8) return std::nullopt;
  // Captured by value, since the function outlives this call.
  return CodePage{code_page, [code_page](std::string_view bytes) { return to_utf8(code_page, bytes); }};
}

}  // namespace text
