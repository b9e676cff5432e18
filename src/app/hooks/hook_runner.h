// app/hooks/hook_runner.h: one command of a record, run to its end or its time-out.
#pragma once

#include "app/hooks/hook_commands.h"
#include "app/repo_record.h"
#include "process/process.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace app {

// The last lines of a command's output that its failure names.
inline constexpr std::size_t HOOK_TAIL_LINES = 5;

// How one command ended.
struct HookResult {
  // The exit status (a signal's number negated); nullopt when it did not end by itself.
  std::optional<int> status;
  bool timed_out = false;
  // Why it could not be started; empty when it was.
  std::string start_failure;
  // Its last lines of output, oldest first, at most HOOK_TAIL_LINES, as they were shown.
  std::vector<std::string> tail;

  bool succeeded() const { return status == 0; }
};

// Runs `command` of `repo` from the working directory with `env`, its standard output and
// error on one pipe, each line handed to `on_line` as it may be logged (the record's secrets
// replaced, control characters escaped; empty lines left out). At `timeout` the command and
// every process it started (its process group, its job object) are ended, and it counts as
// timed out. Throws process::Stopping when the service is ending; nothing else.
HookResult run_hook(const HookCommand& command, const RepoRecord& repo, process::Environment env,
                    std::chrono::milliseconds timeout, bool low_priority,
                    const std::function<void(const std::string& line)>& on_line);

// What went wrong with a command that did not succeed, in German: "endete mit Status 2",
// "lief länger als 60 Minuten und wurde samt den Prozessen, die er startete, beendet", "konnte
// nicht gestartet werden: ...", followed by "; letzte Zeilen: a | b" when it wrote any.
std::string hook_failure(const HookResult& result, double timeout_minutes);

}  // namespace app
