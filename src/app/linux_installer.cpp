// app/linux_installer.cpp: the Linux installer: script text, purge, script file, launch.
#include "app/linux_installer.h"

#include "text/notation.h"
#include "app/service_loop.h"
#include "files/temp_file.h"
#include "logging/logging.h"
#include "process/process.h"

#include <fstream>
#include <system_error>

namespace app {
namespace {

namespace fs = std::filesystem;

const fs::path SCRIPT_NAME = "update_and_restart.sh";
// Beside the script, with a leading dot, so that the script's `*` never copies it.
const fs::path SCRIPT_TEMP_NAME = ".update_and_restart.sh.new";

// A path's components as compared by the purge: a repeated separator, and so a trailing
// one, gives an empty component, and "." components name nothing; both are left out.
std::vector<fs::path> comparable(const fs::path& path) {
  std::vector<fs::path> parts;
  for (const auto& part : path)
    if (!part.empty() && part != ".") parts.push_back(part);
  return parts;
}

bool is_excluded(const fs::path& entry, const std::vector<std::vector<fs::path>>& exclusions) {
  auto parts = comparable(entry);
  for (const auto& exclusion : exclusions)
    if (exclusion == parts) return true;
  return false;
}

void purge(const fs::path& dst_dir,
           const std::optional<std::vector<fs::path>>& exclude_from_purge,
           const InstallerHooks& hooks) {
  std::vector<std::vector<fs::path>> exclusions;
  if (exclude_from_purge)
    for (const auto& path : *exclude_from_purge) exclusions.push_back(comparable(path));
  hooks.log->debug("Purging content of {}", dst_dir.string());
  // The whole listing first, in the directory's order: removing entries while reading the
  // directory may make it skip or repeat others.
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(dst_dir))
    entries.push_back(dst_dir / entry.path().filename());
  for (const auto& entry : entries)
    if (!is_excluded(entry, exclusions)) hooks.remove_path(entry);
}

std::string options_not_used(const update::NamedOptions& options) {
  update::NamedOptions unused = update::NamedOptions::object();
  if (options.is_object())
    for (const auto& [name, value] : options.items())
      if (name != "symlinks") unused[name] = value;  // a named argument, taken and not used
  return text::to_notation(unused);
}

// Writes the script beside its final place and renames it there: the shell of the previous
// update may still be running the old file (it waits for the version it started), and
// would read whatever lies at its old offset if the file were truncated and rewritten.
void write_script(const fs::path& script, const std::string& text) {
  fs::path temp = script.parent_path() / SCRIPT_TEMP_NAME;
  auto fail = [&](const std::string& what, const std::error_code& ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw InstallError("cannot " + what + " " + temp.string() + ": " + ec.message());
  };
  std::error_code ec;
  fs::remove(temp, ec);  // a leftover of a failed attempt, never followed if it is a link
  if (ec) fail("remove the leftover", ec);
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) fail("write", std::make_error_code(std::errc::io_error));
  }
  fs::permissions(temp, static_cast<fs::perms>(0755), fs::perm_options::replace, ec);
  if (ec) fail("set permission bits 755 on", ec);
  fs::rename(temp, script, ec);
  if (ec) fail("rename to " + script.string() + " the file", ec);
}

}  // namespace

std::string update_script(std::string_view src_dir, std::string_view dst_dir) {
  const std::string src(src_dir), dst(dst_dir), indent(8, ' ');
  std::string text = "#!/bin/bash\n";
  text += indent + "# Wait for main process to exit\n";
  text += indent + "sleep 2\n";
  text += "\n";
  text += indent + "# Copy new files\n";
  text += indent + "cp -r \"" + src + "\"/* \"" + dst + "/\"\n";
  text += indent + "chmod +x \"" + dst + "/main\"\n";
  text += "\n";
  text += indent + "# Restart application\n";
  text += indent + "\"" + dst + "/main\"\n";
  text += "\n";
  text += indent + "# Clean up\n";
  text += indent + "rm \"" + src + "/main\"\n";
  text += indent + "rm \"$0\"  # Remove this script\n";
  text += indent;
  return text;
}

void check_script_path(std::string_view what, const fs::path& path) {
  const std::string text = path.string();
  const char* reason = nullptr;
  if (text.empty())
    reason = "is empty (the script would work on the root directory)";
  else if (text.find_first_of("\"$`\\\n\r") != std::string::npos)
    reason = "holds a double quote, \"$\", a backquote, a backslash or a line end";
  else if (text.front() == '-')
    reason = "starts with \"-\", which cp and rm would read as an option";
  if (reason)
    throw InstallError(std::string(what) + " " + text::to_notation(text) + " " + reason +
                       "; it cannot go into the update script");
}

InstallerHooks service_installer_hooks() {
  return {
      &logging::service(),
      files::remove_path,
      [](const fs::path& script) { process::start_detached({script.string()}); },
      [] { end_process_for_update(); },
  };
}

void linux_install(const fs::path& src_dir, const fs::path& dst_dir, bool purge_dst_dir,
                   const std::optional<std::vector<fs::path>>& exclude_from_purge,
                   const update::NamedOptions& options, const InstallerHooks& hooks) {
  hooks.log->debug("Kwargs not used: {}", options_not_used(options));
  const fs::path script = dst_dir / SCRIPT_NAME;
  check_script_path("src_dir", src_dir);
  check_script_path("dst_dir", dst_dir);
  if (purge_dst_dir) purge(dst_dir, exclude_from_purge, hooks);
  hooks.log->debug("Moving content of {} to {}.", src_dir.string(), dst_dir.string());
  write_script(script, update_script(src_dir.string(), dst_dir.string()));
  hooks.log->debug("Starting update script: {}", script.string());
  hooks.start_detached(script);
  hooks.end_process();
}

}  // namespace app
