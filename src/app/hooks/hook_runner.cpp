// app/hooks/hook_runner.cpp: a command run with a time-out, its output logged line by line.
#include "app/hooks/hook_runner.h"

#include "app/redact.h"
#include "app/restic_output.h"
#include "logging/logging.h"

#include <deque>

#include <fmt/format.h>

namespace app {

HookResult run_hook(const HookCommand& command, const RepoRecord& repo, process::Environment env,
                    std::chrono::milliseconds timeout, bool low_priority,
                    const std::function<void(const std::string& line)>& on_line) {
  HookResult result;
  std::deque<std::string> tail;
  process::Spec spec{command, std::move(env), true, {}};
  spec.merge_output = true;
  spec.low_priority = low_priority;
  // A command may print a password it was given: its lines are redacted as restic's are.
  spec.on_error_line = [&repo, &tail, &on_line, redactor = ErrorLineRedactor(repo)](
                           std::string_view piece, bool line_ends) mutable {
    const std::string line = redactor.take(piece, line_ends);
    if (strip(line).empty()) return;
    std::string shown = shown_error_line(strip(line), repo);
    on_line(shown);
    tail.push_back(std::move(shown));
    if (tail.size() > HOOK_TAIL_LINES) tail.pop_front();
  };
  try {
    process::Child child = process::Child::start(spec);
    result.status = child.wait_for(timeout);
    // Ended with the child's owner: the whole group or job, what it started included.
    result.timed_out = !result.status;
  } catch (const process::Stopping&) {
    throw;
  } catch (const process::Error& error) {
    result.start_failure = shown_error_line(logging::one_line(error), repo);
  }
  result.tail.assign(tail.begin(), tail.end());
  return result;
}

std::string hook_failure(const HookResult& result, double timeout_minutes) {
  std::string what;
  if (!result.start_failure.empty())
    what = "konnte nicht gestartet werden: " + result.start_failure;
  else if (result.timed_out)
    what = fmt::format(
        "lief länger als {:g} Minuten und wurde samt den Prozessen, die er startete, beendet",
        timeout_minutes);
  else
    what = "endete mit Status " + std::to_string(result.status.value_or(-1));
  if (result.tail.empty()) return what;
  what += "; letzte Zeilen:";
  for (std::size_t i = 0; i < result.tail.size(); ++i)
    what += (i == 0 ? " " : " | ") + result.tail[i];
  return what;
}

}  // namespace app
