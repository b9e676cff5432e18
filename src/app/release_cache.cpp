// app/release_cache.cpp: finding and removing release archives and unpacked trees.
#include "app/release_cache.h"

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
    // The running version's own files stay: its update script may still work with them (it
    // removes the new program file once that has ended).
    if (current && *version == *current) continue;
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
  files::remove_path(target_dir / archive.substr(0, archive.size() - ARCHIVE_SUFFIX.size()));
}

}  // namespace app
