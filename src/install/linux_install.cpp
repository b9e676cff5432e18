// install/linux_install.cpp: the Linux installer: purge, script file, launch, end.
#include "install/install.h"

#include "install/bash_script.h"
#include "text/notation.h"

#include <fstream>
#include <system_error>

namespace install {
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

void purge(const System& system, const fs::path& dst_dir,
           const std::optional<std::vector<fs::path>>& keep) {
  std::vector<std::vector<fs::path>> exclusions;
  if (keep)
    for (const auto& path : *keep) exclusions.push_back(comparable(path));
  system.log->debug("Purging content of {}", dst_dir.string());
  // The whole listing first, in the directory's order: removing entries while reading the
  // directory may make it skip or repeat others.
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(dst_dir))
    entries.push_back(dst_dir / entry.path().filename());
  for (const auto& entry : entries)
    if (!is_excluded(entry, exclusions)) system.remove_path(entry);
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
    throw Error("cannot " + what + " " + temp.string() + ": " + ec.message());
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

void linux_install(const System& system, const Request& request) {
  const fs::path& src_dir = request.source;
  const fs::path& dst_dir = request.destination;
  system.log->debug("Kwargs not used: {}", options_not_used(request.options));
  const fs::path script = dst_dir / SCRIPT_NAME;
  check_script_path("src_dir", src_dir);
  check_script_path("dst_dir", dst_dir);
  if (request.purge) purge(system, dst_dir, request.keep);
  system.log->debug("Moving content of {} to {}.", src_dir.string(), dst_dir.string());
  write_script(script, update_script(src_dir.string(), dst_dir.string()));
  system.log->debug("Starting update script: {}", script.string());
  system.start_detached(script, 0);
  system.end_process();
}

}  // namespace install
