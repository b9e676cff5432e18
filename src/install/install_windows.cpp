// install/install_windows.cpp: the installers' system-bound parts on Windows: UTF-8 to the
// OEM code page, refusing look-alikes; the shell's "runas" verb.
#include "install/install.h"

#include "install/windows_batch.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <string>

namespace install {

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


namespace {

// COM for the calling thread while the shell call runs: ShellExecuteExW may hand the request
// to shell extensions, which need it. A thread that has COM already keeps it as it is.
class ComScope {
 public:
  ComScope()
      : m_initialised(SUCCEEDED(
            CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  ~ComScope() {
    if (m_initialised) CoUninitialize();
  }

 private:
  bool m_initialised;
};

}  // namespace

void run_elevated(const std::filesystem::path& batch_file) {
  const std::wstring file = batch_file.wstring();
  // An elevated cmd starts in the system directory unless told otherwise; the script must
  // start the new version where the service ran.
  const std::wstring directory = std::filesystem::current_path().wstring();
  ComScope com;
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpDirectory = directory.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) {
    const DWORD error = GetLastError();
    throw Error("cannot start " + batch_file.string() + " with administrator rights: " +
                (error == ERROR_CANCELLED ? std::string("the consent prompt was declined")
                                          : "Windows error " + std::to_string(error)));
  }
}

}  // namespace install
