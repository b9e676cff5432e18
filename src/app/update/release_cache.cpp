// app/update/release_cache.cpp: finding and removing release archives and unpacked trees.
#include "app/update/release_cache.h"

#include "app/settings.h"
#include "files/temp_file.h"
#include "files/utf8.h"
#include "update/client.h"
#include "update/version.h"

namespace app {
namespace {

constexpr std::string_view ARCHIVE_SUFFIX = ".tar.gz";

// The version a target directory entry belongs to: "{APP_NAME}-{version}" with or without
// the archive suffix; nullopt for anything else.
std::optional<update::Version> release_of(const std::string& name) {
  const std::string prefix = std::string(APP_NAME) + "-";
  if (name.rfind(prefix, 0) != 0) return std::nullopt;
  std::string_view version = std::string_view(name).substr(prefix.size());
  if (version.size() > ARCHIVE_SUFFIX.size() &&
      version.substr(version.size() - ARCHIVE_SUFFIX.size()) == ARCHIVE_SUFFIX)
    version.remove_suffix(ARCHIVE_SUFFIX.size());
  return update::parse_version(version);
}

// The program file of an unpacked tree: the update script that installed the tree removes it
// once the version it started has ended.
bool is_program_file(const std::filesystem::path& entry) {
  return entry.filename() == "main" || entry.filename() == "main.exe";
}

// Whether the unpacked tree `tree` still holds its program file, which its update script
// has yet to remove.
bool holds_program_file(const std::filesystem::path& tree) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(tree, error))
    if (is_program_file(entry.path())) return true;
  return false;
}

}  // namespace

std::vector<std::string> remove_stale_releases(const std::filesystem::path& target_dir,
                                               const std::string& running,
                                               const std::optional<BadVersion>& bad) {
  std::vector<std::string> removed;
  const auto current = update::parse_version(running);
  std::error_code error;
  std::filesystem::directory_iterator entries(target_dir, error);
  if (error) return removed;  // no directory yet: nothing downloaded
  std::vector<std::filesystem::path> stale;
  for (const auto& entry : entries) {
    const std::string name = files::utf8_text(entry.path().filename());
    const auto version = release_of(name);
    if (!version) continue;
    // The running version's own files stay while its update script may still work with them
    // (it removes the new program file once that has ended); a tree without it is done with.
    if (current && *version == *current) {
      if (entry.is_directory() && !holds_program_file(entry.path())) stale.push_back(entry.path());
      continue;
    }
    if ((current && *version < *current) || !may_try_version(bad, version->text))
      stale.push_back(entry.path());
  }
  for (const auto& path : stale) {
    files::remove_path(path);
    removed.push_back(files::utf8_text(path.filename()));
  }
  return removed;
}

void remove_release(const std::filesystem::path& target_dir, const std::string& version) {
  const std::string archive = update::release_target_name(std::string(APP_NAME), version);
  files::remove_path(target_dir / archive);
  const auto tree = target_dir / archive.substr(0, archive.size() - ARCHIVE_SUFFIX.size());
  std::error_code error;
  std::vector<std::filesystem::path> entries;
  for (const auto& entry : std::filesystem::directory_iterator(tree, error))
    if (!is_program_file(entry.path())) entries.push_back(entry.path());
  for (const auto& entry : entries) files::remove_path(entry);
  if (!holds_program_file(tree)) files::remove_path(tree);
}

}  // namespace app
