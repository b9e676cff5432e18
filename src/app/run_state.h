// app/run_state.h: what the alerts remember between starts, in "../quillhold-state.json"
// beside the configuration.
#pragma once

#include "app/time_point.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// A repository's key: REPO_URL with the login replaced by "***" (no secret reaches the
// file) and REPO_NAME as shown.
using RepoKey = std::pair<std::string, std::string>;

// The state file: read once, written atomically (temporary file and rename) after every
// change. A file that is missing gives empty state; one that cannot be read or is not the
// service's JSON is logged at ERROR naming the file, and the state starts empty (the file is
// replaced at the next change). A file that cannot be written is logged at ERROR naming it;
// the state in memory goes on. Entries of repositories no longer configured are kept.
//
// Thread-safe: every member takes the object's own lock.
class StateFile {
 public:
  explicit StateFile(std::filesystem::path file);

  // The state of `key`; a repository seen for the first time is watched since `now`
  // (and written down).
  RepoState get(const RepoKey& key, TimePoint now);
  // Replaces the state of `key` and writes the file.
  void put(const RepoKey& key, const RepoState& state);

 private:
  void write_locked();

  std::filesystem::path m_file;
  std::mutex m_lock;
  std::map<RepoKey, RepoState> m_states;
};

}  // namespace app
