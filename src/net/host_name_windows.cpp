// net/host_name_windows.cpp: the host name from the system's DNS host name, in UTF-8.
#include "net/host_name.h"

#include "net/handle.h"

#include <string>

#include <windows.h>

namespace net {
namespace {

std::string utf8(const std::wstring& text) {
  // WideCharToMultiByte rejects a length of zero, so empty text returns early.
  if (text.empty()) return {};
  // An explicit length means no terminator is counted or written: "büro", 4 units, gives 5 bytes.
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

}  // namespace

std::string host_name() {
  DWORD size = 0;
  // Without a buffer this call fails and only stores the size needed, terminator included.
  GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  std::wstring name(size, L'\0');
  if (size == 0 || !GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size))
    throw Error("Hostname nicht lesbar: Systemfehler " + std::to_string(GetLastError()));
  // Success sets size without the terminator (for "büro" 5 becomes 4), so this cuts the trailing
  // null.
  name.resize(size);
  return utf8(name);
}

}  // namespace net
