// app/care/care_restic.cpp: forget's and prune's command lines and one call of restic.
#include "app/care/care_restic.h"

#include "app/backup_run.h"
#include "app/redact.h"
#include "app/restic_output.h"
#include "app/run_outcome.h"
#include "process/process.h"

#include <deque>

#include <nlohmann/json.hpp>

namespace app {

// The keep options from forget_arguments() follow the host filter, and --json comes last so that
// forget_counts() can parse what restic prints.
std::vector<std::string> forget_command(const RepoRecord& repo, Platform platform,
                                        const std::string& host, const RetentionPolicy& policy) {
  std::vector<std::string> args = {"forget", "-r", repo.url(), "--host", host};
  const auto keep = forget_arguments(policy);
  args.insert(args.end(), keep.begin(), keep.end());
  args.push_back("--json");
  return restic_command(repo, platform, args);
}

std::vector<std::string> prune_command(const RepoRecord& repo, Platform platform,
                                       const PrunePolicy& policy) {
  return restic_command(repo, platform,
                        {"prune", "-r", repo.url(), "--max-unused", policy.max_unused});
}

// The library's parse exception is no std::runtime_error, so it is turned into one here;
// snapshot_of() in the drill catches only that type.
nlohmann::json restic_json(const std::string& output, const char* command) {
  try {
    return nlohmann::json::parse(output);
  } catch (const nlohmann::json::exception&) {
    throw std::runtime_error("restic " + std::string(command) + " schrieb kein lesbares JSON");
  }
}

ForgetCounts forget_counts(const std::string& output) {
  ForgetCounts counts;
  // Blank output would fail to parse, so it returns early with both counts at zero.
  if (strip(output).empty()) return counts;
  const nlohmann::json groups = restic_json(output, "forget");
  if (!groups.is_array()) throw std::runtime_error("restic forget schrieb keine Liste von Gruppen");
  // A missing or null list counts as 0; any other value that is not an array throws, so a changed
  // format never passes as zero.
  const auto size = [](const nlohmann::json& group, const char* key) -> std::size_t {
    auto list = group.find(key);
    if (list == group.end() || list->is_null()) return 0;
    if (!list->is_array()) throw std::runtime_error("restic forget schrieb eine unlesbare Gruppe");
    return list->size();
  };
  // Two groups that remove 2 and 1 and keep 5 and 4 snapshots add up to removed 3, kept 9.
  for (const auto& group : groups) {
    if (!group.is_object()) throw std::runtime_error("restic forget schrieb eine unlesbare Gruppe");
    counts.removed += size(group, "remove");
    counts.kept += size(group, "keep");
  }
  return counts;
}

// Both signs are needed: a line about a lock with an exit status that lock_exit_status() rejects
// is not a refusal.
bool CareCall::lock_refused() const { return locked && lock_exit_status(status); }

CareCall call_restic(const RepoRecord& repo, const std::vector<std::string>& argv,
                     bool keep_output) {
  std::string output;
  // Output that is not kept is still read, since restic would block on a full pipe.
  CareCall call = call_restic(repo, argv, [&](std::string_view piece) {
    if (keep_output) output.append(piece);
  });
  call.output = std::move(output);
  return call;
}

CareCall call_restic(const RepoRecord& repo, const std::vector<std::string>& argv,
                     const std::function<void(std::string_view piece)>& on_output) {
  CareCall call;
  std::deque<std::string> tail;
  process::Spec spec{argv, restic_environment(repo, process::current_environment()), true, {}};
  // The raw line is searched for the lock message while the shown form goes into the tail, so a
  // lock line counts even after the tail has dropped it.
  spec.on_error_line = error_lines(repo, [&](std::string shown, const std::string& line) {
    if (says_locked(line)) call.locked = true;
    tail.push_back(std::move(shown));
    if (tail.size() > STDERR_TAIL_LINES) tail.pop_front();
  });
  auto restic = process::Child::start(spec);
  std::string buffer(64 * 1024, '\0');
  while (std::size_t n = restic.read_output(buffer.data(), buffer.size()))
    on_output(std::string_view(buffer.data(), n));
  // Error lines can arrive until restic ends, so the tail is copied only after the pipes are
  // closed and the process has been waited for.
  restic.close_pipes();
  call.status = restic.wait();
  call.lines.assign(tail.begin(), tail.end());
  return call;
}

}  // namespace app
