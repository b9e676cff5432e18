// app/windows_installer.h: the installer the update client calls on Windows. It writes the
// batch script that replaces the installed files to a new temporary file, starts it in a
// console of its own (or with administrator rights) and ends the service's process.
#pragma once

#include "update/installer.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

namespace app {

// A named option of the wrong kind (a number where a text belongs, an extra value under one
// of the installer's own placeholder names). The message names the option.
class WindowsInstallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Windows' CREATE_NEW_CONSOLE process-creation flag, the script's flags by default.
inline constexpr std::uint32_t CREATE_NEW_CONSOLE_FLAG = 0x00000010;

// What the installer takes from the system. Passed in so that the installation itself is
// plain logic.
struct WindowsInstallSystem {
  // The system's directory for temporary files.
  std::function<std::filesystem::path()> temp_directory;
  // The script's text (UTF-8, CR LF line ends) in the bytes cmd reads
  // (update::to_batch_code_page). Throws when a character cannot be represented.
  std::function<std::string(std::string_view text)> encode;
  // Creates a new file in the directory under the prefix, a fresh random part and the suffix,
  // exclusively, writes the bytes and closes it; returns its path (files::create_new_file).
  std::function<std::filesystem::path(const std::filesystem::path& dir, std::string_view prefix,
                                      std::string_view suffix, std::string_view bytes)>
      create_file;
  // Starts the script as a child whose command line is its path alone, with these creation
  // flags, inheriting working directory and environment, outside the service's job so that it
  // outlives the service; does not wait. Throws when it cannot be started.
  std::function<void(const std::filesystem::path& script, std::uint32_t creation_flags)>
      start_script;
  // Starts the script with administrator rights (update::run_elevated).
  std::function<void(const std::filesystem::path& script)> run_elevated;
  // Ends the process with status 0, running restic processes asked to stop first (the
  // service's exit for an update). Does not return.
  std::function<void()> end_process;
  // Where the installer's messages go (the service's logger).
  spdlog::logger* logger = nullptr;
};

// The system's own parts: the temporary directory, update::to_batch_code_page,
// files::create_new_file, update::run_elevated and the service's logger, with the given
// start and end operations.
WindowsInstallSystem windows_install_system(
    std::function<void(const std::filesystem::path&, std::uint32_t)> start_script,
    std::function<void()> end_process);

// Installs the version in `src_dir` over `dst_dir`: fills the batch template, writes it to a
// new temporary file, starts it and ends the process with status 0; on success it does not
// return. Named options (others are ignored, without a message):
//   as_admin                     flag, default false: start through system.run_elevated;
//   batch_template               text, default update::BATCH_TEMPLATE;
//   batch_template_extra_kwargs  mapping of further placeholder values (texts, numbers or
//                                flags), default none; none of the five standard names;
//   log_file_name                text: the script appends its output to dst_dir/log_file_name;
//   robocopy_options_override    list of texts: robocopy's options, whatever the purge says;
//   process_creation_flags       whole number: the script's creation flags in place of
//                                CREATE_NEW_CONSOLE_FLAG.
// A null value counts as an absent option. Before anything is written it throws
// WindowsInstallError for an option of the wrong kind or an extra value under a standard
// name, and update::Error for a path or option that cannot go into the script as written, a
// template or fragment that cannot be filled, or a script that system.encode cannot
// represent. It throws update::Error when the file cannot
// be created or written, and passes on the failure to start the script (elevated or not);
// the script file then stays in the temporary directory. After a failure the process goes
// on.
void windows_install(
    const WindowsInstallSystem& system, const std::filesystem::path& src_dir,
    const std::filesystem::path& dst_dir, bool purge_dst_dir,
    const std::optional<std::vector<std::filesystem::path>>& exclude_from_purge,
    const update::NamedOptions& options);

// windows_install bound to `system`, in the form the update client calls.
update::Installer windows_installer(WindowsInstallSystem system);

}  // namespace app
