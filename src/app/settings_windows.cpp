// app/settings_windows.cpp: what the installation layout is computed from, on Windows.
#include "app/settings.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <windows.h>

namespace app {
namespace {

std::string packaged_module_dir() {
  std::wstring buffer(32768, L'\0');
  DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (length == 0 || length >= buffer.size())
    throw SettingsError("Der Pfad des Programms ist nicht lesbar (GetModuleFileNameW)");
  buffer.resize(length);
  std::error_code error;
  std::filesystem::path exe(buffer);
  auto resolved = std::filesystem::canonical(exe, error);
  return ((error ? exe : resolved).parent_path() / "app").string();
}

std::optional<std::string> read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

SettingsInput read_settings_input() {
  SettingsInput input;
  input.system_name = "Windows";
  input.on_windows = true;
  for (const char* name : {"LOCALAPPDATA", "ProgramFiles", "PROGRAMDATA", "QUILLHOLD_UPDATE_HOST"})
    if (const char* value = std::getenv(name)) input.env[name] = value;
  if (const char* home = std::getenv("USERPROFILE")) input.home_dir = home;
  input.frozen = build::PACKAGED;
  input.build_update_host = std::string(build::UPDATE_HOST);
  if (input.frozen) {
    input.module_dir = packaged_module_dir();
  } else {
    std::filesystem::path module_dir = std::filesystem::path(build::SOURCE_MODULE_DIR).make_preferred();
    input.module_dir = module_dir.string();
    input.repo_settings = read_text(module_dir.parent_path().parent_path() / "deploy" /
                                    "repo_settings");
  }
  return input;
}

}  // namespace app
