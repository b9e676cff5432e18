// app/hooks/hook_commands.cpp: RUN_BEFORE, RUN_AFTER and HOOK_TIMEOUT_MINUTES read and
// checked, and the commands' environment.
#include "app/hooks/hook_commands.h"

#include "text/notation.h"

#include <cmath>

#include <fmt/format.h>

namespace app {
namespace {

using Json = nlohmann::ordered_json;

// It lives as long as the program, so member() can return a reference even when a record has
// nothing under the key.
const Json NO_VALUE = nullptr;

// An absent key and an explicit null look alike to the callers, which need only test the type. The
// reference points into the record's document or to NO_VALUE, so it must not be kept longer than
// that document.
const Json& member(const RepoRecord& repo, const char* key) {
  const Json& record = repo.document();
  if (!record.is_object()) return NO_VALUE;
  auto it = record.find(key);
  return it == record.end() ? NO_VALUE : *it;
}

std::string shown(const Json& value) { return text::to_notation(value); }

// Checking ends at the first fault, so one message names one element. An empty list passes, as it
// asks for no command, but an empty command inside it does not.
std::optional<std::string> commands_problem(const Json& value, const char* key) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_array())
    return std::string(key) + " muss eine Liste von Befehlen sein, ist aber " + shown(value) + ".";
  for (std::size_t i = 0; i < value.size(); ++i) {
    const Json& command = value[i];
    const std::string at = fmt::format("{}[{}]", key, i);
    if (!command.is_array() || command.empty())
      return at + " muss ein Befehl sein (eine Liste aus Programm und Argumenten), ist aber " +
             shown(command) + ".";
    for (std::size_t j = 0; j < command.size(); ++j) {
      const Json& word = command[j];
      // is_string() has to come first because get_ref() throws on any other type. Only the
      // program, at j == 0, must be non-empty: [["", "x"]] is refused at [0][0], while [["x", ""]]
      // passes with an empty argument.
      if (!word.is_string() || (j == 0 && word.get_ref<const std::string&>().empty()))
        return fmt::format("{}[{}] muss {}Text sein, ist aber {}.", at, j,
                           j == 0 ? "nicht-leerer " : "", shown(word));
    }
  }
  return std::nullopt;
}

}  // namespace

const char* stage_key(HookStage stage) {
  return stage == HookStage::before ? "RUN_BEFORE" : "RUN_AFTER";
}

std::vector<HookCommand> hook_commands(const RepoRecord& repo, HookStage stage) {
  const Json& value = member(repo, stage_key(stage));
  std::vector<HookCommand> commands;
  if (!value.is_array()) return commands;
  // get() throws when a command is not an array of strings, which is why the record must have
  // passed hook_problem() before.
  for (const Json& command : value) commands.push_back(command.get<HookCommand>());
  return commands;
}

bool has_hook_commands(const RepoRecord& repo) {
  for (HookStage stage : {HookStage::before, HookStage::after}) {
    const Json& value = member(repo, stage_key(stage));
    // The type test matters: for a plain text value empty() would be false, and the record would
    // seem to have commands. hook_problem() reports such a value.
    if (value.is_array() && !value.empty()) return true;
  }
  return false;
}

std::optional<std::string> hook_problem(const RepoRecord& repo) {
  for (HookStage stage : {HookStage::before, HookStage::after})
    if (auto problem = commands_problem(member(repo, stage_key(stage)), stage_key(stage)))
      return problem;
  return std::nullopt;
}

double hook_timeout_minutes(const RepoRecord& repo) {
  // Null needs its own test, because hook_timeout_problem() accepts it as "not set" and
  // get<double>() would throw on it.
  return hook_timeout_problem(repo) || member(repo, "HOOK_TIMEOUT_MINUTES").is_null()
             ? DEFAULT_HOOK_TIMEOUT_MINUTES
             : member(repo, "HOOK_TIMEOUT_MINUTES").get<double>();
}

std::optional<std::string> hook_timeout_problem(const RepoRecord& repo) {
  const Json& value = member(repo, "HOOK_TIMEOUT_MINUTES");
  if (value.is_null()) return std::nullopt;
  // NAN stands in for anything that is not a number, so a quoted "60" fails isfinite() and gets
  // the same message as a number out of range. 1 and 1440 are accepted, 0.5 and 1441 are not.
  const double minutes = value.is_number() ? value.get<double>() : NAN;
  if (std::isfinite(minutes) && minutes >= 1 && minutes <= MAX_HOOK_TIMEOUT_MINUTES)
    return std::nullopt;
  return fmt::format("HOOK_TIMEOUT_MINUTES {} liegt nicht zwischen 1 und {:g} Minuten; es gelten "
                     "{:g} Minuten.",
                     shown(value), MAX_HOOK_TIMEOUT_MINUTES, DEFAULT_HOOK_TIMEOUT_MINUTES);
}

process::Environment hook_environment(process::Environment base, const RepoRecord& repo,
                                      const RunOutcome* after) {
  // `base` is a copy of its own, so erasing here leaves the caller's environment as it was.
  for (const char* secret : {"RESTIC_PASSWORD", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
                             "RESTIC_REST_USERNAME", "RESTIC_REST_PASSWORD"})
    base.erase(secret);
  base["QUILLHOLD_REPO_NAME"] = repo.name();
  if (!after) return base;
  base["QUILLHOLD_RESULT"] = after->result == RunResult::success      ? "success"
                             : after->result == RunResult::incomplete ? "incomplete"
                                                                      : "failed";
  if (after->exit_status) base["QUILLHOLD_EXIT_STATUS"] = std::to_string(*after->exit_status);
  if (after->summary) {
    auto id = after->summary->find("snapshot_id");
    // A summary whose snapshot_id is missing or not text adds no variable; without the type test
    // get() would throw.
    if (id != after->summary->end() && id->is_string())
      base["QUILLHOLD_SNAPSHOT_ID"] = id->get<std::string>();
  }
  return base;
}

}  // namespace app
