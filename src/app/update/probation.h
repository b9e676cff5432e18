// app/update/probation.h: the probation of a newly installed version, and its revert to the version
// it replaced when it keeps failing after start-up.
//
// Before the update check hands a version to the installer, it keeps a copy of the installed
// tree in the update cache and writes the probation record. The new version counts each of
// its starts in that record before anything that could fail. Its supervisor (systemd's
// Restart=, the Windows task's restart settings) starts it again whenever it ends without
// being asked to; on the third such start within the probation it puts the kept tree back
// through the platform installer and its script, as a normal update would. A start counts only
// when it follows an end the service did not choose (a crash, a kill, a power loss): a clean
// stop (a signal, Ctrl+C, "Beenden", a shutdown) is noted in the record, and the start after
// it does not count. The probation ends with
// the first backup run that ends, or PROBATION_PERIOD after the installation: the record and
// the kept copy are removed.
#pragma once

#include "app/config.h"
#include "app/settings.h"
#include "install/install.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

// How long the end of a probation waits for an update check that holds the update lock,
// polling at PROBATION_LOCK_POLL; the check's own end tries again after that.
inline constexpr std::chrono::minutes PROBATION_LOCK_WAIT{5};
inline constexpr std::chrono::milliseconds PROBATION_LOCK_POLL{250};
// How long after its installation a version is on probation at most.
inline constexpr std::chrono::minutes PROBATION_PERIOD{30};
// The start on probation at which a version reverts.
inline constexpr long long REVERT_AT_START = 3;
// In UPDATE_CACHE_DIR: the record, and the copy of the tree that an update replaces.
inline const std::filesystem::path PROBATION_FILE_NAME = "probation.json";
inline const std::filesystem::path KEPT_TREE_NAME = "kept";

struct ProbationRecord {
  std::string from;                          // the version that was replaced
  std::string to;                            // the version on probation
  std::chrono::system_clock::time_point at;  // when it was handed to the installer
  long long starts = 0;                      // its starts so far that counted
  bool clean_stop = false;                   // its last run ended by a clean stop
};

// The record in `file`; nullopt when there is none. Throws std::runtime_error naming the
// file when it cannot be read or holds no such record.
std::optional<ProbationRecord> read_probation(const std::filesystem::path& file);

// Writes `record` to `file`, replacing it atomically. Throws files::Error naming the file.
void write_probation(const std::filesystem::path& file, const ProbationRecord& record);

// What a start of `version` at `now` finds in the record, its own start already counted.
enum class StartVerdict {
  none,          // no record: no probation
  first_start,   // the version's first start after the installation
  on_probation,  // a later start, below REVERT_AT_START
  revert,        // the REVERT_AT_START-th start or a later one: put the kept tree back
  over,          // the record is of no use any more: a probation whose time has passed, the
                 // replaced version running again (reverted, or the update did not take
                 // effect), or another pair of versions altogether
};

// Pure: the verdict for `record` (nullopt: none). A record with an installation time after
// `now` (the clock set back) counts as on probation still.
StartVerdict judge_start(const std::optional<ProbationRecord>& record, std::string_view version,
                         std::chrono::system_clock::time_point now);

// Pure: `record` with one more start of its version counted, or, after a clean stop, with
// the note of that stop cleared and the count as it was.
ProbationRecord counted_start(ProbationRecord record);

// The names of INSTALL_DIR's entries that the kept copy leaves out: the update cache where it
// lies inside the install directory, the update script and the install log.
std::vector<std::filesystem::path> entries_not_kept(const Settings& settings);

// Called just before the installer runs for `to`: copies INSTALL_DIR, without
// entries_not_kept, to UPDATE_CACHE_DIR/KEPT_TREE_NAME (replacing an earlier copy; written
// beside it first and renamed, so that a copy cut short is never taken for a whole one),
// then writes the record {APP_VERSION, to, now, 0}. Throws std::filesystem::filesystem_error
// or files::Error: the update then must not go ahead.
void keep_installed_tree(const Settings& settings, const std::string& to,
                         std::chrono::system_clock::time_point now);

// The update check's installation of `to`: keep_installed_tree, then `install` (the
// installer, which ends the process when it succeeds). When the installer fails, the record
// and the kept copy are removed again and its failure passes on.
void install_on_probation(const Settings& settings, const std::string& to,
                          const std::function<void()>& install);

// Removes the record and the kept copy, whichever exist. Throws
// std::filesystem::filesystem_error naming what cannot be removed.
void drop_probation(const Settings& settings);

// Told of a revert: subject and body of an alert. Empty: no alert.
using RevertAlert = std::function<void(const std::string& subject, const std::string& body)>;

// Whether the arguments are those of a service run: every list but "--self-test" or
// "--version" alone (parse_command_line, app/command_line.h), whose runs are no starts.
bool is_service_start(const std::vector<std::string>& cmd_args);

// What counting a start takes from the service it starts (the service loop hands it over).
struct ServiceStart {
  // The configuration's instance lock: while another service holds it, a start is none.
  std::filesystem::path instance_lock;
  // Sends the log to where the configuration's LOG_LEVEL says (apply_log_level).
  std::function<bool(const Json& config)> apply_log_level;
  // The platform installer over the service's system, whose end for an update ends this
  // process; its result empty: this system has none.
  std::function<install::Installer()> installer;
  // Told of a revert; may be empty.
  RevertAlert alert;
};

// The entry point's call, right after the settings are computed and before anything else:
// for a service run (is_service_start) that no other service of this configuration runs
// beside (`service.instance_lock` is free), counts this start in the probation record of
// APP_VERSION, unless the record says the last run ended by a clean stop: that note is
// cleared instead, and the start does not count. On the REVERT_AT_START-th start it sets up
// logging (the configuration's log level where it can be read), records APP_VERSION as bad
// in UPDATE_CACHE_DIR, logs the ERROR "Update auf {version} zurückgenommen", calls the
// alert, and hands the kept tree to the service's installer, which ends the process. Throws
// nothing: a record that cannot be read or written, or a revert that fails, is logged at
// ERROR and the service starts as usual.
void count_probation_start(const std::vector<std::string>& cmd_args, const ServiceStart& service);

// At start-up once the log level applies: the probation of APP_VERSION as the record says,
// nullopt when it is not on probation; logs INFO "Version {to} läuft, vorher {from}" at its
// first start, and removes a record of no use any more (StartVerdict::over). Does not count.
// Throws nothing; a record that cannot be read is logged at ERROR and taken as none.
std::optional<ProbationRecord> probation_at_startup(const Settings& settings,
                                                    std::chrono::system_clock::time_point now);

// Ends the probation of APP_VERSION: removes the record and the kept copy if the record is
// that version's (a newer installation's record stays). Under the update check's lock, so
// that a check keeping the tree meanwhile is never cut into: while another holds it, waits
// for it up to `wait`, polling at PROBATION_LOCK_POLL, and gives up early once `cancelled`
// (if given) says so. Returns false when the lock stayed held (the caller tries again later)
// and true once done. Logs INFO when it ends one. Throws nothing: a failure is logged at
// ERROR and counts as done. Any thread.
bool end_probation(const Settings& settings, std::chrono::milliseconds wait = {},
                   const std::function<bool()>& cancelled = {});

// At a clean stop of the service (after its runs have ended): notes in the probation record
// of APP_VERSION, if there is one, that this run ended as asked, so that the next start does
// not count. Under the update check's lock; does nothing while another holds it. Throws
// nothing: a failure is logged at ERROR.
void note_clean_stop(const Settings& settings);

}  // namespace app
