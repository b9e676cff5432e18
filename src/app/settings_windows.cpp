// app/settings_windows.cpp: what the installation layout is computed from, on Windows.
#include "app/settings.h"

#include "files/utf8.h"

#include <cstdlib>

#include <windows.h>

namespace app {
namespace {

// Gathers from the running Windows process the raw inputs that the installation layout is computed
// from: environment variables, build constants and the program's own location.
// read_settings_input() asks for the executable's path only in a packaged run, and otherwise
// starts from the source directory fixed at build time. Texts from the wide-character calls pass
// through a filesystem path and leave as UTF-8.
std::string packaged_module_dir() {
  std::wstring buffer(32768, L'\0');
  DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  // On truncation GetModuleFileNameW returns the full buffer size, so a length that reaches it
  // means a cut path and fails just as 0 does.
  if (length == 0 || length >= buffer.size())
    throw SettingsError("Der Pfad des Programms ist nicht lesbar (GetModuleFileNameW)");
  buffer.resize(length);
  std::error_code error;
  std::filesystem::path exe(buffer);
  auto resolved = std::filesystem::canonical(exe, error);
  return files::utf8_text((error ? exe : resolved).parent_path() / "app");
}

// The variable's value as UTF-8 text (getenv gives the ANSI code page's bytes).
std::optional<std::string> environment(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  if (!value) return std::nullopt;
  return files::utf8_text(std::filesystem::path(value));
}

}  // namespace

SettingsInput read_settings_input() {
  SettingsInput input;
  input.system_name = "Windows";
  for (const wchar_t* name :
       {L"LOCALAPPDATA", L"ProgramFiles", L"PROGRAMDATA", L"QUILLHOLD_UPDATE_HOST"})
    if (auto value = environment(name))
      input.env[files::utf8_text(std::filesystem::path(name))] = *value;
  if (auto home = environment(L"USERPROFILE")) input.home_dir = *home;
  input.frozen = build::PACKAGED;
  input.build_update_host = std::string(build::UPDATE_HOST);
  if (input.frozen) {
    input.module_dir = packaged_module_dir();
  } else {
    std::filesystem::path module_dir = files::utf8_path(build::SOURCE_MODULE_DIR).make_preferred();
    input.module_dir = files::utf8_text(module_dir);
    input.repo_settings = read_repo_settings(module_dir);
  }
  return input;
}

std::string host_name() {
  std::wstring name(256, L'\0');
  DWORD size = static_cast<DWORD>(name.size());
  if (!GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size) || size == 0)
    return "unbekannt";
  // On success size holds the length without the terminating null, so "pc-7" shrinks the buffer
  // from 256 to 4 characters and no padding reaches the text.
  name.resize(size);
  return files::utf8_text(std::filesystem::path(name));
}

}  // namespace app
