// app/state_store.h: the service's memory between starts, "../quillhold-state.json" beside
// the configuration: one entry per record, in which each part of the service (the health of
// the runs, the repository care) keeps members of its own.
#pragma once

#include "app/repo_record.h"

#include <compare>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace app {

inline const std::filesystem::path STATE_FILE = "../quillhold-state.json";

// A record's key: its position in REPOSITORIES and what it backs up where, as the file
// shows them: REPO_URL with the login replaced by "***" (no secret reaches the file),
// REPO_NAME as shown and FILES_TO_BACKUP. Two records alike in name and URL have an entry
// each.
struct RepoKey {
  std::size_t index = 0;
  std::string url, name, files;
  auto operator<=>(const RepoKey&) const = default;
};

// The key of `repo`, the record at REPOSITORIES[index]. Values of another type than text are
// shown as the log shows them (a valid record's runs may fail on them, and they still tell the
// record apart). Never throws.
RepoKey state_key(std::size_t index, const RepoRecord& repo);

// The entry of `key` in the member "repositories" of `document` (an array of objects, each
// with "index", "REPO_URL", "REPO_NAME" and "FILES_TO_BACKUP"); nullptr when there is none.
nlohmann::ordered_json* find_entry(nlohmann::ordered_json& document, const RepoKey& key);
// The same, made (with those four members) when there is none.
nlohmann::ordered_json& entry_of(nlohmann::ordered_json& document, const RepoKey& key);

// The state file's document, shared by the parts that keep members in it: read once, and
// written atomically (a temporary file, then a rename) after each change, with every member
// that the change leaves alone as it was, whoever wrote it. A file that is missing gives an
// empty document; one that cannot be read or is not a JSON object is logged at ERROR naming
// the file, and the document starts empty (the file is replaced at the next change). A file
// that cannot be written is logged at ERROR naming it; the document in memory keeps the
// change.
//
// Thread-safe: one lock guards the document and the file. Callers may hold their own lock
// while they call (the store calls nothing of theirs but `change`).
class StateStore {
 public:
  explicit StateStore(std::filesystem::path file);

  const std::filesystem::path& file() const { return m_file; }

  // A copy of the document as it is now.
  nlohmann::ordered_json document() const;

  // Applies `change` to the document and writes the file. `change` runs under the store's
  // lock: it must not call back into the store. A failure that leaves `change` leaves this
  // call, and nothing is written.
  void change(const std::function<void(nlohmann::ordered_json& document)>& change);

 private:
  const std::filesystem::path m_file;
  mutable std::mutex m_lock;  // guards m_document and the file
  nlohmann::ordered_json m_document;
};

}  // namespace app
