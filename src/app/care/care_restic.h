// app/care/care_restic.h: restic's forget and prune for one repository, as the care runs
// them: their command lines, one call with the backup's restic file, environment and working
// directory, and what forget's JSON output says.
#pragma once

#include "app/care_policy.h"
#include "app/repo_record.h"
#include "app/settings.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace app {

// restic's forget for this host's snapshots only, by `policy`:
// {restic, "forget", "-r", REPO_URL, "--host", host, "--keep-…", "N", …, "--json"}.
// Throws ConfigError as the backup's commands do.
std::vector<std::string> forget_command(const RepoRecord& repo, Platform platform,
                                        const std::string& host, const RetentionPolicy& policy);

// {restic, "prune", "-r", REPO_URL, "--max-unused", MAX_UNUSED}.
std::vector<std::string> prune_command(const RepoRecord& repo, Platform platform,
                                       const PrunePolicy& policy);

// What a forget did: the snapshots it removed and those it kept, over all groups.
struct ForgetCounts {
  std::size_t removed = 0;
  std::size_t kept = 0;
};

// forget's output under --json: one array of groups, each with "keep" and "remove" (null
// when empty); no output at all when no snapshot matched. Throws std::runtime_error when it
// is anything else.
ForgetCounts forget_counts(const std::string& output);

// restic's JSON output of `command` ("forget", "snapshots", ...) parsed; throws
// std::runtime_error naming the command when it is not JSON.
nlohmann::json restic_json(const std::string& output, const char* command);

// How one restic call ended.
struct CareCall {
  int status = 0;                  // restic's exit status, a signal's number negated
  std::string output;              // its standard output, when it was kept
  std::vector<std::string> lines;  // its standard error, shown as the log shows it, at most
                                   // STDERR_TAIL_LINES of the last
  bool locked = false;             // a line said another process holds the repository's lock

  // Refused for another process's lock: restic did nothing.
  bool lock_refused() const;
};

// Runs `argv` with the backup's restic environment for `repo`, from the working directory,
// and waits for its end; its standard output is kept when `keep_output`. Throws
// process::Error (process::Stopping once the service is ending) when restic cannot be
// started.
CareCall call_restic(const RepoRecord& repo, const std::vector<std::string>& argv,
                     bool keep_output);

// The same with restic's standard output handed to `on_output` piece by piece as it comes,
// nothing of it kept. Exceptions from `on_output` leave the call (restic is ended).
CareCall call_restic(const RepoRecord& repo, const std::vector<std::string>& argv,
                     const std::function<void(std::string_view piece)>& on_output);

}  // namespace app
