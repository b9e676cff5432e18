// app/hooks/hook_commands.h: the commands a record runs before and after its backup
// (RUN_BEFORE, RUN_AFTER), their time-out (HOOK_TIMEOUT_MINUTES) and their environment.
#pragma once

#include "app/repo_record.h"
#include "app/run_outcome.h"
#include "process/process.h"

#include <optional>
#include <string>
#include <vector>

namespace app {

// One command: the program (a path, absolute or relative to the working directory; no
// search in PATH) and its arguments, run without a shell.
using HookCommand = std::vector<std::string>;

// When a record's commands run: before restic (RUN_BEFORE) or after it (RUN_AFTER).
enum class HookStage { before, after };

// "RUN_BEFORE" or "RUN_AFTER".
const char* stage_key(HookStage stage);

inline constexpr double DEFAULT_HOOK_TIMEOUT_MINUTES = 60;
inline constexpr double MAX_HOOK_TIMEOUT_MINUTES = 1440;

// The commands of `repo` for `stage`, in order; none when the key is absent or null. The
// record must have passed hook_problem().
std::vector<HookCommand> hook_commands(const RepoRecord& repo, HookStage stage);

// Whether `repo` names any command (RUN_BEFORE or RUN_AFTER not absent, null or empty).
bool has_hook_commands(const RepoRecord& repo);

// Why the record's commands cannot be read, in a sentence naming the key and the element at
// fault by its indexes from 0 ("RUN_BEFORE[0][1] muss nicht-leerer Text sein, ..."): each
// key, where present and not null, must be a list of commands, each a non-empty list of
// text whose first element (the program) is not empty. Such a record is not scheduled. nullopt when they can.
std::optional<std::string> hook_problem(const RepoRecord& repo);

// HOOK_TIMEOUT_MINUTES of `repo`: a number from 1 to 1440; DEFAULT_HOOK_TIMEOUT_MINUTES when
// absent, null or outside (hook_timeout_problem() names it).
double hook_timeout_minutes(const RepoRecord& repo);
std::optional<std::string> hook_timeout_problem(const RepoRecord& repo);

// The environment of a command of `repo`: `base` without the variables that carry a
// record's secrets to restic (RESTIC_PASSWORD, AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY,
// RESTIC_REST_USERNAME, RESTIC_REST_PASSWORD), with QUILLHOLD_REPO_NAME; after a run
// (`after` given) also QUILLHOLD_RESULT ("success", "incomplete" or "failed"),
// QUILLHOLD_EXIT_STATUS when restic exited, and QUILLHOLD_SNAPSHOT_ID when its summary
// names a snapshot.
process::Environment hook_environment(process::Environment base, const RepoRecord& repo,
                                      const RunOutcome* after = nullptr);

}  // namespace app
