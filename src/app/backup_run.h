// app/backup_run.h: one backup of one repository with restic.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/repo_record.h"
#include "app/run_outcome.h"
#include "app/settings.h"
#include "process/process.h"

namespace app {

// Hands on the report of one backup: the run's record, restic's summary record and restic's
// exit status (a signal's number negated). Called on the run's thread once for every
// summary, after restic has exited; a failure that leaves it ends the run.
using ReportSender = std::function<void(const RepoRecord& repo,
                                        const nlohmann::ordered_json& summary, int return_code)>;

// The restic file name of the unlock command: "./quillhold_linux_64" on Linux,
// ".\quillhold_windows_64.exe" on Windows, none elsewhere.
std::optional<std::string> restic_binary(Platform platform);

// The two restic command lines of a run, argument by argument. Throw ConfigError naming the
// repository and key when a member is absent or not text, text::SplitError (nested in a ConfigError)
// when FILES_TO_BACKUP cannot be split, and ConfigError on a platform without restic.
std::vector<std::string> unlock_command(const RepoRecord& repo, Platform platform);
// restic_binary() of `platform` followed by `args`: the command line of any other restic call
// of the service for `repo`. Throws ConfigError on a platform without restic.
std::vector<std::string> restic_command(const RepoRecord& repo, Platform platform,
                                        const std::vector<std::string>& args);
// The source paths of FILES_TO_BACKUP, as the backup command names them: a text split by the
// platform's rules, a list's elements as they stand.
std::vector<std::string> backup_paths(const RepoRecord& repo, Platform platform);
// The paths, then one --exclude=PATTERN for each pattern of EXCLUDE_FILES; on Windows with
// USE_FS_SNAPSHOT, --use-fs-snapshot after --json.
std::vector<std::string> backup_command(const RepoRecord& repo, Platform platform);

// The environment of a run's restic processes: `base` with RESTIC_PASSWORD and
// RESTIC_PACK_SIZE, the two AWS keys for S3, and the REST credentials (as
// RESTIC_REST_USERNAME and RESTIC_REST_PASSWORD) for REST repositories.
process::Environment restic_environment(const RepoRecord& repo, process::Environment base);

// Told how a run ended, once per run, on the run's thread: after restic has ended, and
// before a failure leaves the run. Must not throw.
using RunEnded = std::function<void(const RunOutcome& outcome)>;

// How long to wait before the attempt after `attempt` (0 for the first) when another process
// holds the repository's lock: 15 s, doubled after each attempt, at most 16 minutes.
std::chrono::seconds lock_retry_delay(int attempt);

// What a run does when restic refuses the backup because another process holds the
// repository's lock (restic 0.14 has no waiting of its own).
struct LockWait {
  // How long the attempts may go on, counted from the first refusal; 0: none is repeated.
  std::chrono::seconds limit{0};
  // Waits `delay`; false when the service ends meanwhile (the run then ends as stopped).
  std::function<bool(std::chrono::seconds delay)> wait;
};

// What a run does beyond the service's own, as keys beyond it ask; all off by default.
struct RunOptions {
  // restic at low priority (process::Spec::low_priority).
  bool low_priority = false;
  // Called after the job line and before restic's unlock: nullopt to go on, otherwise why
  // the run may not (a German sentence whose secrets are replaced and whose control
  // characters are escaped). The run then ends without restic, its outcome not_started with
  // the failure "Vorbereitung fehlgeschlagen: {why}". May throw process::Stopping: the run
  // then ends as one for which restic is no longer started.
  std::function<std::optional<std::string>()> prepare;
  // A backup that another process's lock refuses (LOCK_WAIT_MINUTES).
  LockWait lock_wait;
};

// Runs one backup of `repo` on `platform`: prints "Job: {REPO_NAME}", runs restic's unlock
// and then its backup, echoes every record of its output (when print_progress), logs the
// summary and hands it to `send_report`. Each line of restic's standard error is logged at
// ERROR with the record's secrets replaced by "***". When restic ends without a summary,
// logs an ERROR naming the repository and restic's exit status. Failures other than a line
// that is not JSON escape, those of `send_report` included; restic has then ended, and
// `on_end` (when given) has been told. A run for which restic is no longer started because
// the service is ending (process::stop_all) returns normally, its outcome `stopped`, after
// an INFO record; otherwise the outcome never says `stopped`: only the caller knows whether
// the service's own stop ended the run (restic interrupted or killed).
//
// With a lock wait limit (options.lock_wait), a backup that restic refuses for another process's lock (no
// summary, its exit status and a line saying so) is tried again, unlock included, after
// lock_retry_delay() while the waits fit into the limit, with one INFO record per wait;
// `on_end` hears only of the last attempt.
void backup(const RepoRecord& repo, Platform platform, const ReportSender& send_report,
            bool print_progress = true, const RunEnded& on_end = {},
            const RunOptions& options = {});

}  // namespace app
