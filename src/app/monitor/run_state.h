// app/monitor/run_state.h: what the alerts remember between starts, in "../quillhold-state.json"
// beside the configuration.
#pragma once

#include "app/state_store.h"
#include "app/time_point.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <compare>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace app {

// The remembered state of one repository.
struct RepoState {
  TimePoint watched_since{};              // when the service first watched it
  std::optional<TimePoint> last_success;  // the end of the last backup made
  int failure_streak = 0;                 // failed runs since then
  std::optional<TimePoint> failure_mail;  // the last mail of the current streak
  std::optional<TimePoint> overdue_mail;  // the last overdue mail since the last success
  int incomplete_streak = 0;                 // incomplete runs since the last complete one
  std::optional<TimePoint> incomplete_mail;  // the last incomplete mail of that streak
  // What that mail named, sorted: the missing source paths and the unreadable files.
  std::vector<std::string> incomplete_missing, incomplete_unreadable;
};

// The health's members of the state file (app/state_store.h): read once, written after every
// change. A file whose entries are not the service's JSON is logged at ERROR naming the file,
// and the state starts empty. Entries of repositories no longer configured are kept, and so
// are entries that only another part of the service wrote.
//
// Entries of an older file carry no position and no FILES_TO_BACKUP: such an entry is taken
// over by the one record of the configuration with its URL and name (adopt()); when several
// records share them it is left alone, so that no record takes another's state.
//
// Members of an entry, and top-level members, that this code does not know (a newer version's,
// or another part's of the service) are kept as the store has them whenever it writes: the
// other part may change them meanwhile.
//
// Not thread-safe: its owner's lock guards every call.
class StateFile {
 public:
  // The state in memory only: nothing is read or written.
  StateFile();
  explicit StateFile(std::shared_ptr<StateStore> store);
  // The same with a store of its own for `file`.
  explicit StateFile(std::filesystem::path file);

  // Makes the state of `key` the entry kept for it: its own when there is one; else, when
  // `unique` says no other configured record has the key's URL and name, the entry of an
  // older file under that URL and name; else a new one, watched since `now`. Writes the file
  // when something changed.
  void adopt(const RepoKey& key, bool unique, TimePoint now);
  // The state of `key`; a repository seen for the first time is watched since `now`
  // (and written down).
  RepoState get(const RepoKey& key, TimePoint now);
  // Replaces the state of `key` and writes the file.
  void put(const RepoKey& key, const RepoState& state);

 private:
  // An older file's entries: by URL and name, without a position.
  using OldKey = std::pair<std::string, std::string>;

  void write();

  std::shared_ptr<StateStore> m_store;  // null: in memory only
  std::map<RepoKey, RepoState> m_states;
  std::map<OldKey, RepoState> m_old;
  // The older file's entries as it had them, with the members this code does not know; and
  // those just taken over by a record, until they are written under its key.
  std::map<OldKey, nlohmann::ordered_json> m_old_raw;
  std::map<RepoKey, nlohmann::ordered_json> m_adopted_raw;
};

}  // namespace app
