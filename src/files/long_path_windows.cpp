// files/long_path_windows.cpp: the "\\?\" prefix for absolute paths.
#include "files/long_path.h"

#include <string>

namespace files {

// Normalizes an absolute drive path before prefixing it, so C:/a/../b becomes \\?\C:\b.
std::filesystem::path long_path(const std::filesystem::path& path) {
  const std::wstring& text = path.native();
  // Network paths and already prefixed ones start with two backslashes and pass through unchanged.
  if (!path.is_absolute() || text.rfind(L"\\\\", 0) == 0) return path;
  std::filesystem::path clean = path.lexically_normal();
  clean.make_preferred();
  return std::filesystem::path(L"\\\\?\\" + clean.native());
}

}  // namespace files
