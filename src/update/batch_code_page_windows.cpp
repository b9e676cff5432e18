// update/batch_code_page_windows.cpp: UTF-8 to the OEM code page, refusing look-alikes.
#include "update/batch_code_page.h"

#include "update/error.h"
#include "update/windows_batch.h"

#include <windows.h>

namespace update {

namespace {

std::wstring to_utf16(std::string_view line) {
  if (line.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, line.data(),
                                       static_cast<int>(line.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, line.data(), static_cast<int>(line.size()),
                      wide.data(), size);
  return wide;
}

// `line` in `code_page`, or nothing when a character of it has no form there.
bool encode_line(std::string_view line, UINT code_page, std::string& out) {
  const auto wide = to_utf16(line);
  if (wide.empty()) return true;
  BOOL substituted = FALSE;
  const int size = WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, wide.data(),
                                       static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                       &substituted);
  if (size <= 0 || substituted) return false;
  const auto start = out.size();
  out.resize(start + static_cast<std::size_t>(size));
  WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()),
                      out.data() + start, size, nullptr, nullptr);
  return true;
}

}  // namespace

std::string to_batch_code_page(std::string_view text) {
  check_utf8(text, "batch script");
  const UINT code_page = GetOEMCP();
  if (code_page == CP_UTF8) return std::string(text);
  std::string out;
  out.reserve(text.size());
  // Line by line, so that a failure can name the line (and so the path) at fault.
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    if (!encode_line(line, code_page, out)) {
      auto shown = std::string(line.substr(0, line.find_first_of("\r\n")));
      throw Error("install script: the line \"" + shown + "\" cannot be written in code page " +
                  std::to_string(code_page) + ", in which cmd reads batch files");
    }
    text.remove_prefix(line.size());
  }
  return out;
}

}  // namespace update
