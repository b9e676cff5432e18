// app/linux_installer.h: the Linux installer: the text of "update_and_restart.sh", the purge
// of the install directory, and the launch of the script that replaces the service.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

#include "update/installer.h"

namespace app {

// A failure of the installer: a directory text it refuses, or a script it cannot write.
class InstallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text of "update_and_restart.sh", byte for byte: 15 lines separated by line feeds,
// the last one eight blanks with no line feed after it. The two directory texts are put in
// as they are, between the script's double quotes; check_script_path says which are safe.
// Pure.
std::string update_script(std::string_view src_dir, std::string_view dst_dir);

// Throws InstallError naming the path when its text, put between double quotes in the
// script, could change what the script runs: a double quote, "$", a backquote, a backslash,
// a line feed or carriage return, a leading "-" (which cp and rm would read as options), or
// no text at all (the script would copy into "/").
void check_script_path(std::string_view what, const std::filesystem::path& path);

// What linux_install needs from outside the installer. The service's own hooks end the
// process; tests pass hooks of their own that record and return.
struct InstallerHooks {
  spdlog::logger* log;  // the DEBUG lines
  std::function<void(const std::filesystem::path&)> remove_path;  // one entry, all below it
  std::function<void(const std::filesystem::path& script)> start_detached;
  std::function<void()> end_process;  // the service's never returns
};

// The service's hooks: its logger, files::remove_path, process::start_detached and
// end_process_for_update.
InstallerHooks service_installer_hooks();

// Installs the new version in `src_dir` over `dst_dir`: logs the options it does not use
// ("Kwargs not used: {...}"; `symlinks` is taken and has no effect), empties `dst_dir` if
// `purge_dst_dir` (sparing entries whose whole path equals an exclusion, repeated
// separators and "." components disregarded), writes `dst_dir`/"update_and_restart.sh"
// (0755; an existing one is replaced by a rename, never truncated under a shell that is
// still reading it), starts it detached and ends the process with status 0.
// Throws InstallError (directory texts refused before anything is removed or written; the
// script not written), std::filesystem::filesystem_error from the purge, or the failure of
// start_detached; the process then goes on. Runs on the update check's thread.
void linux_install(const std::filesystem::path& src_dir, const std::filesystem::path& dst_dir,
                   bool purge_dst_dir,
                   const std::optional<std::vector<std::filesystem::path>>& exclude_from_purge,
                   const update::NamedOptions& options,
                   const InstallerHooks& hooks = service_installer_hooks());

}  // namespace app
