// tuf/store.h: the local directory of trusted metadata, kept as the exact bytes received.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tuf {

// Writes `bytes` to `path` so that a crash leaves either the old file or the new one: a
// temporary file beside it is written, synced and renamed over `path`, then the directory
// is synced. Throws tuf::Error naming the path; the temporary file is removed on failure.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// One role per file, named metadata_file_name(role) ("root.json", "a%2Fb.json"), and
// nothing else. Not thread-safe; one refresh uses it at a time.
class MetadataStore {
 public:
  explicit MetadataStore(std::filesystem::path dir);

  // The stored bytes of `role`, or nullopt when there is no such file or it cannot be
  // read (a broken local copy is fetched again).
  std::optional<std::string> load(const std::string& role) const;
  // Replaces the role's file atomically. Throws tuf::Error.
  void save(const std::string& role, std::string_view bytes) const;
  // Removes the role's file if present. Throws tuf::Error when it exists and cannot go.
  void remove(const std::string& role) const;
  std::filesystem::path path_of(const std::string& role) const;

 private:
  std::filesystem::path m_dir;
};

}  // namespace tuf
