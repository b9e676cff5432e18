// tuf/store.h: the local directory of trusted metadata, kept as the exact bytes received.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tuf {

// One role per file, named metadata_file_name(role) ("root.json", "a%2Fb.json"), and
// nothing else. Not thread-safe; one refresh uses it at a time.
class MetadataStore {
 public:
  explicit MetadataStore(std::filesystem::path dir);

  // The stored bytes of `role`, or nullopt when there is no such file or it cannot be
  // read (a broken local copy is fetched again).
  std::optional<std::string> load(const std::string& role) const;
  // Replaces the role's file atomically (files::write_file_atomically): a crash leaves the
  // old copy or the new one. Throws tuf::Error.
  void save(const std::string& role, std::string_view bytes) const;
  // Removes the role's file if present. Throws tuf::Error when it exists and cannot go.
  void remove(const std::string& role) const;
  std::filesystem::path path_of(const std::string& role) const;

 private:
  std::filesystem::path m_dir;
};

}  // namespace tuf
