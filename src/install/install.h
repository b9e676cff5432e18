// install/install.h: the platform installers that the update client calls once a new
// version's files are ready, and what they take from the system. Each writes a script that
// replaces the installed files and starts the new version, starts it and ends the service's
// process: linux_install with "update_and_restart.sh" in the install directory, windows_install
// with a batch file in the temporary directory.
#pragma once

#include "install/error.h"
#include "update/installer.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

namespace install {

// What an installer is handed: source (the new version's files), destination (the install
// directory), purge, keep (the entries the purge spares) and further named options.
using Request = update::InstallRequest;
using Installer = update::Installer;

// Windows' CREATE_NEW_CONSOLE process-creation flag, the batch script's flags by default.
inline constexpr std::uint32_t CREATE_NEW_CONSOLE_FLAG = 0x00000010;

// What the installers take from the system. Passed in, so that the installations themselves
// are plain logic; service_system() gives the system's own, tests give stand-ins.
struct System {
  // Where the installers' messages go (the service's logger).
  spdlog::logger* log = nullptr;
  // Starts the script as a child that outlives the service: its command line is its path
  // alone (no shell), it inherits working directory, environment and standard streams, with
  // these Windows process-creation flags (ignored on POSIX), outside the service's job; does
  // not wait. Throws when it cannot be started.
  std::function<void(const std::filesystem::path& script, std::uint32_t creation_flags)>
      start_detached;
  // Ends the process with status 0 (the service's exit for an update). Does not return.
  std::function<void()> end_process;
  // Removes one entry of the install directory with everything below it (files::remove_path).
  std::function<void(const std::filesystem::path&)> remove_path;
  // The system's directory for temporary files.
  std::function<std::filesystem::path()> temp_directory;
  // The batch script's text (UTF-8, CR LF line ends) in the bytes cmd reads
  // (to_batch_code_page). Throws when a character cannot be represented.
  std::function<std::string(std::string_view text)> encode;
  // Creates a new file in the directory under the prefix, a fresh random part and the
  // suffix, exclusively, writes the bytes and closes it; returns its path
  // (files::create_new_file).
  std::function<std::filesystem::path(const std::filesystem::path& dir, std::string_view prefix,
                                      std::string_view suffix, std::string_view bytes)>
      create_file;
  // Starts the script with administrator rights (run_elevated).
  std::function<void(const std::filesystem::path& script)> run_elevated;
};

// The system's own parts: `log`, process::start_detached, files::remove_path, the temporary
// directory, to_batch_code_page, files::create_new_file and run_elevated, with the service's
// `end_process`.
System service_system(spdlog::logger& log, std::function<void()> end_process);

// Installs the new version in request.source over request.destination (Linux): logs the
// options it does not use ("Kwargs not used: {...}"; `symlinks` is taken and has no effect),
// empties the destination if request.purge (sparing entries whose whole path equals one in
// request.keep, repeated separators and "." components disregarded), writes
// destination/"update_and_restart.sh" (0755; an existing one is replaced by a rename, never
// truncated under a shell that is still reading it), starts it detached and ends the
// process with status 0. Throws Error (directory texts refused before anything is removed or
// written; the script not written), std::filesystem::filesystem_error from the purge, or the
// failure of system.start_detached; the process then goes on. Runs on the update check's
// thread.
void linux_install(const System& system, const Request& request);

// Installs the new version in request.source over request.destination (Windows): fills the
// batch template, writes it to a new temporary file, starts it and ends the process with
// status 0; on success it does not return. Named options (others are ignored, without a
// message):
//   as_admin                     flag, default false: start through system.run_elevated;
//   batch_template               text, default BATCH_TEMPLATE;
//   batch_template_extra_kwargs  mapping of further placeholder values (texts, numbers or
//                                flags), default none; none of the five standard names;
//   log_file_name                text: the script appends its output to destination/log_file_name;
//   robocopy_options_override    list of texts: robocopy's options, whatever the purge says;
//   process_creation_flags       whole number: the script's creation flags in place of
//                                CREATE_NEW_CONSOLE_FLAG.
// With request.purge robocopy also removes what the new version does not hold, sparing
// request.keep. A null value counts as an absent option. Before anything is written it
// throws Error for an option of the wrong kind, an extra value under a standard name, a path
// or option that cannot go into the script as written, a template or fragment that cannot
// be filled, or a script that system.encode cannot represent. It throws files::Error when the
// file cannot be created or written, and passes on the failure to start the script
// (elevated or not); the script file then stays in the temporary directory. After a failure
// the process goes on.
void windows_install(const System& system, const Request& request);

// linux_install and windows_install bound to `system`, in the form the update client calls.
Installer linux_installer(System system);
Installer windows_installer(System system);

// The system-bound parts (install_posix.cpp, install_windows.cpp).
//
// `text` (UTF-8) in the code page in which cmd reads batch files: on Windows the system's
// OEM code page (GetOEMCP: 850 on a German Windows, 437 on an English one; UTF-8 itself when
// the system uses UTF-8 throughout). A batch file is read in its console's code page, not in
// the ANSI code page of other text files, and a new console starts with the OEM one, so a
// path with umlauts reaches the commands unchanged only in that form. On other systems,
// which have no cmd, the text stays UTF-8. Throws Error quoting the first line that holds a
// character the code page cannot represent (no look-alike is ever substituted), or that is
// not valid UTF-8.
std::string to_batch_code_page(std::string_view text);

// Starts `batch_file` with administrator rights, in the calling process's working directory,
// and returns as soon as it has been started, without waiting for it. On Windows this goes
// through the shell's "runas" verb (ShellExecuteExW), which shows the user the system's
// consent prompt and blocks until it is answered. Throws Error naming the file when the
// script was not started: the prompt declined, no such file, or no Windows at all (the POSIX
// build has no administrator prompt).
void run_elevated(const std::filesystem::path& batch_file);

}  // namespace install
