// app/hooks/run_hooks.cpp: the commands around a backup run, their logs and their failures.
#include "app/hooks/run_hooks.h"

#include "app/config.h"
#include "app/hooks/hook_runner.h"
#include "app/redact.h"
#include "files/permissions.h"
#include "files/utf8.h"
#include "logging/logging.h"
#include "text/printable.h"

#include <chrono>

namespace app {
namespace {

// The cast drops fractions of a millisecond: 1.5 minutes become 90000 ms. hook_timeout_minutes()
// yields at most 1440, thus 86400000 ms, so the conversion cannot overflow.
std::chrono::milliseconds timeout_of(double minutes) {
  return std::chrono::milliseconds(static_cast<long long>(minutes * 60'000));
}

// Why `path` (the file, or its directory) is not safe, naming it.
std::optional<std::string> unsafe_path(const std::filesystem::path& path, const char* what) {
  const std::string shown = files::utf8_text(path);
  // owner_only is the one answer that passes. Unknown leaves the switch for the last return, so
  // rights that cannot be read count as a problem too.
  switch (files::writers(path)) {
    case files::Writers::owner_only:
      return std::nullopt;
    case files::Writers::others:
      return std::string(what) + " " + shown +
             " kann auch von anderen als ihrem Eigentümer geändert werden";
    case files::Writers::foreign_owner:
      return std::string(what) + " " + shown +
             " gehört weder dem Benutzer des Dienstes noch root (unter Windows: den "
             "Administratoren oder SYSTEM)";
    case files::Writers::unknown:
      break;
  }
  return std::string(what) + " " + shown + ": die Rechte können nicht gelesen werden";
}

struct Failure {
  std::string text;  // "RUN_AFTER[0] (/usr/bin/x) endete mit Status 1"
};

// Runs `command`, the `position`th of `stage` of `repo`, and logs its lines and its end.
// The failure, when it did not succeed.
std::optional<Failure> run_one(const HookCommand& command, std::size_t position, HookStage stage,
                               const RepoRecord& repo, process::Environment env,
                               bool low_priority) {
  const std::string name = text::printable(repo.name());
  // The program's name goes through shown_error_line() like the output does, since the label ends
  // up in the log and in the mail. front() relies on hook_problem() having refused empty commands.
  const std::string label = std::string(stage_key(stage)) + "[" + std::to_string(position) +
                            "] (" + shown_error_line(command.front(), repo) + ")";
  // Read once, so that the limit applied and the limit named in the failure text are the same.
  const double minutes = hook_timeout_minutes(repo);
  const HookResult result = run_hook(
      command, repo, std::move(env), timeout_of(minutes), low_priority,
      [&](const std::string& line) {
        logging::service().info("{} ({}): {}", stage_key(stage), name, line);
      });
  if (result.succeeded()) {
    logging::service().info("Repo {}: {} endete mit Status 0.", name, label);
    return std::nullopt;
  }
  return Failure{label + " " + hook_failure(result, minutes)};
}

}  // namespace

std::optional<std::string> unsafe_configuration(const std::filesystem::path& file) {
  std::error_code failed;
  // Normalizing first makes parent_path() the plain directory: "../config.json" started from
  // /srv/a gives /srv, not /srv/a/..
  const std::filesystem::path absolute = std::filesystem::absolute(file, failed).lexically_normal();
  if (auto problem = unsafe_path(absolute, "Die Konfigurationsdatei")) return problem;
  // The directory counts as well, because whoever may write in it can replace the file whatever
  // the file's own rights are.
  return unsafe_path(absolute.parent_path(), "Das Verzeichnis der Konfigurationsdatei");
}

std::string after_failure_subject(const std::string& name) {
  return "Befehl nach dem Backup fehlgeschlagen: " + name;
}

// `unsafe` is settled at construction: while it holds a text, before() refuses every record that
// has hook commands and after() does nothing.
RunHooks::RunHooks(std::optional<std::string> unsafe, bool alerts, const MailSettings& mail,
                   std::string host)
    : m_unsafe(std::move(unsafe)), m_alerts(alerts), m_mail(mail), m_host(std::move(host)) {}

// The commands run in order and the first failure ends the list, so a later command can rely on
// the earlier ones. process::Stopping is not caught here and reaches the caller, unlike in
// after().
std::optional<std::string> RunHooks::before(const RepoRecord& repo, bool low_priority) const {
  // Tested before m_unsafe, so a record without commands is not held up by the file's rights. One
  // with only RUN_AFTER is, as has_hook_commands() looks at both keys.
  if (!has_hook_commands(repo)) return std::nullopt;
  const std::string name = text::printable(repo.name());
  // A dump that silently did not happen is worse than a backup that failed.
  if (m_unsafe) {
    const std::string why = "die Befehle RUN_BEFORE und RUN_AFTER laufen nicht: " + *m_unsafe;
    logging::service().error("Repo {}: Vorbereitung fehlgeschlagen: {}", name, why);
    return why;
  }
  const auto commands = hook_commands(repo, HookStage::before);
  for (std::size_t i = 0; i < commands.size(); ++i) {
    // Built anew for each command, because run_one() takes the environment over by move.
    auto env = hook_environment(process::current_environment(), repo);
    if (auto failure = run_one(commands[i], i, HookStage::before, repo, std::move(env),
                               low_priority)) {
      logging::service().error("Repo {}: Vorbereitung fehlgeschlagen: {}", name, failure->text);
      return failure->text;
    }
  }
  return std::nullopt;
}

void RunHooks::after(const RepoRecord& repo, const RunOutcome& outcome, bool low_priority) const {
  // Nothing is logged here, as before() already reports the reason for a record with commands.
  if (m_unsafe) return;
  const auto commands = hook_commands(repo, HookStage::after);
  if (commands.empty()) return;
  const std::string name = text::printable(repo.name());
  std::vector<std::string> failures;
  // Unlike in before(), a failure does not end the loop: the remaining commands still run, and the
  // failures are gathered for a single mail.
  for (std::size_t i = 0; i < commands.size(); ++i) {
    try {
      auto env = hook_environment(process::current_environment(), repo, &outcome);
      if (auto failure = run_one(commands[i], i, HookStage::after, repo, std::move(env),
                                 low_priority)) {
        logging::service().error("Repo {}: {}", name, failure->text);
        failures.push_back(failure->text);
      }
    } catch (const process::Stopping&) {
      logging::service().info("Repo {}: RUN_AFTER läuft nicht mehr, weil der Dienst beendet wird.",
                              name);
      // Leaving only the loop keeps what was gathered: if the first of three commands failed and
      // the second was interrupted, the third is not started, but the mail about the first still
      // goes out.
      break;
    }
  }
  // With alerts off the failures are still in the log, since each was written there as it
  // happened.
  if (failures.empty() || !m_alerts) return;
  std::string body = "Ein Befehl nach dem Backup ist fehlgeschlagen.\n\n";
  body += "    Rechner: " + m_host + "\n";
  body += "    Repository: " + name + "\n";
  for (const auto& failure : failures) body += "    Fehler: " + failure + "\n";
  send_alert(m_mail, after_failure_subject(repo.name()), body);
}

}  // namespace app
