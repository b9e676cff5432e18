// app/monitor/run_state.h: what the alerts remember between starts, in "../quillhold-state.json"
// beside the configuration.
#pragma once

#include "app/time_point.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <compare>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace app {

inline const std::filesystem::path STATE_FILE = "../quillhold-state.json";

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

// A record's key: its position in REPOSITORIES and what it backs up where, as the file
// shows them: REPO_URL with the login replaced by "***" (no secret reaches the file),
// REPO_NAME as shown and FILES_TO_BACKUP. Two records alike in name and URL have a state
// each.
struct RepoKey {
  std::size_t index = 0;
  std::string url, name, files;
  auto operator<=>(const RepoKey&) const = default;
};

// The state file: read once, written atomically (temporary file and rename) after every
// change. A file that is missing gives empty state; one that cannot be read or is not the
// service's JSON is logged at ERROR naming the file, and the state starts empty (the file is
// replaced at the next change). A file that cannot be written is logged at ERROR naming it;
// the state in memory goes on. Entries of repositories no longer configured are kept.
//
// Entries of an older file carry no position and no FILES_TO_BACKUP: such an entry is taken
// over by the one record of the configuration with its URL and name (adopt()); when several
// records share them it is left alone, so that no record takes another's state.
//
// Members of an entry, and top-level members, that this code does not know (a newer version's,
// or another part's of the service) are kept as they are whenever the file is rewritten.
//
// Not thread-safe: its owner's lock guards every call.
class StateFile {
 public:
  // The state in memory only: nothing is read or written.
  StateFile();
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

  std::optional<std::filesystem::path> m_file;  // nullopt: in memory only
  std::map<RepoKey, RepoState> m_states;
  std::map<OldKey, RepoState> m_old;
  // The entries as the file had them, with the members this code does not know; and the
  // file's own members but "repositories".
  std::map<RepoKey, nlohmann::ordered_json> m_raw;
  std::map<OldKey, nlohmann::ordered_json> m_old_raw;
  nlohmann::ordered_json m_top = nlohmann::ordered_json::object();
};

}  // namespace app
