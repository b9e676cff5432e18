// app/care/drill.h: one restore drill: files of this host's newest snapshot of a record read
// back by restic and compared, digest by digest, with their live copies that are still as the
// snapshot recorded them.
#pragma once

#include "app/care_policy.h"
#include "app/repo_record.h"
#include "app/settings.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace app {

struct DrillSettings {
  Platform platform = Platform::linux;
  std::string host;  // whose snapshots are drilled
  DrillPolicy policy;
  // The restore's private directory: emptied and made at each start, removed at the end.
  std::filesystem::path target;
  std::uint64_t seed = 0;  // of the random picking
};

// How a drill ended. Its texts are free of the record's secrets and escaped.
struct DrillResult {
  enum class Result {
    passed,   // every file compared matched
    failed,   // a file differed or was not read back, or restic could not read the snapshot
    nothing,  // no file of the snapshot was unchanged: nothing to compare
    locked,   // restic was refused for another process's lock and did nothing that counts
  };
  Result result = Result::nothing;
  std::string snapshot;               // restic's short id of the snapshot; empty: none found
  std::vector<std::string> compared;  // the files compared, as the snapshot names them
  std::uint64_t bytes = 0;            // read back: the sizes of the files compared
  double seconds = 0;
  // failed: one line per file at fault ("/p/a.txt weicht ab (Snapshot sha256 …, Datei sha256
  // …)", "/p/b.txt nicht wiederhergestellt: …"), and what failed, in a sentence.
  std::vector<std::string> files;
  std::string cause;
  std::vector<std::string> lines;  // failed: restic's last lines of standard error
};

// restic's snapshots call that finds the newest snapshot of `host` with the record's paths:
// {restic, "snapshots", "-r", URL, "--json", "--host", host, "--latest", "1", "--path", P, …}
// with each path of FILES_TO_BACKUP made absolute.
std::vector<std::string> drill_snapshots_command(const RepoRecord& repo, Platform platform,
                                                 const std::string& host);

// Runs the drill from the working directory with the backup's restic file and environment:
// restic's snapshots, and beside it (on a thread of its own) restic's ls --json of the newest
// snapshot that matches the same filter, read as a stream and sampled as it comes
// (DrillSample; listed again by id when the snapshots call names another), then one restore of the picked files into the target (split into
// several where a command line would grow too long), then the digests. Throws process::Error
// (process::Stopping once the service is ending) when restic cannot be started, and
// ConfigError as the backup's commands do.
DrillResult run_drill(const RepoRecord& repo, const DrillSettings& settings);

}  // namespace app
