// app/run_options.h: the keys that change how restic runs, beyond the service's own run:
// LOW_PRIORITY (top level or record) and USE_FS_SNAPSHOT (record, Windows only).
#pragma once

#include "app/repo_record.h"
#include "app/settings.h"

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace app {

// Whether restic (and the commands around its run) run at low priority for `repo`: the
// record's LOW_PRIORITY when it is true or false, else the top level's when it is, else
// false. Values that are not booleans are passed over (run_option_problems() names them).
bool low_priority(const nlohmann::ordered_json& config, const RepoRecord& repo);

// Whether the backup command of `repo` asks restic for a shadow copy (--use-fs-snapshot):
// USE_FS_SNAPSHOT true, on Windows. Never on another system.
bool use_fs_snapshot(const RepoRecord& repo, Platform platform);

// What start-up says about these keys of `repo`, one German sentence each (without the
// repository's name): USE_FS_SNAPSHOT that is no boolean, or true on a system other than
// Windows; LOW_PRIORITY that is no boolean. The run goes on with the default. Never throws.
std::vector<std::string> run_option_problems(const RepoRecord& repo, Platform platform);

// The same for the top level's LOW_PRIORITY: a sentence naming the top level and the key.
std::optional<std::string> top_run_option_problem(const nlohmann::ordered_json& config);

}  // namespace app
