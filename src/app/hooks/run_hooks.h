// app/hooks/run_hooks.h: the commands before and after each backup of the records that name
// them, with the check that the configuration holding them is safe to take commands from.
#pragma once

#include "app/hooks/hook_commands.h"
#include "app/mail_report.h"
#include "app/repo_record.h"
#include "app/run_outcome.h"

#include <filesystem>
#include <optional>
#include <string>

namespace app {

// Why commands in the configuration `file` must not run with the service's rights: the file,
// or the directory holding it, may be changed by others than its owner, or its owner is
// neither the service's user nor root (on Windows: neither Administrators nor SYSTEM); a
// sentence naming the file or directory and the remedy. nullopt when it is safe. Never throws.
std::optional<std::string> unsafe_configuration(const std::filesystem::path& file);

// The subject of the mail that tells of a failed command after a backup.
std::string after_failure_subject(const std::string& name);  // "Befehl nach dem Backup fehlgeschlagen: {name}"

// The commands of every record: RUN_BEFORE before restic's unlock, RUN_AFTER after every run
// that reached restic. Built once at start-up; afterwards only read, so runs may share it.
class RunHooks {
 public:
  // `unsafe`: why the configuration may not give commands (unsafe_configuration()); the
  // records that name commands then neither run them nor back up, each run failing at its
  // preparation. `alerts`: whether a failed RUN_AFTER is mailed through `mail` (which must
  // outlive the object), naming `host`.
  RunHooks(std::optional<std::string> unsafe, bool alerts, const MailSettings& mail,
           std::string host);

  // Runs the RUN_BEFORE commands of `repo` one after another, each logged, until one fails:
  // nullopt when all succeeded (or there are none), otherwise why the run may not go on
  // (RunOptions::prepare), logged at ERROR. Throws process::Stopping when the service is
  // ending. Any thread.
  std::optional<std::string> before(const RepoRecord& repo, bool low_priority) const;

  // Runs the RUN_AFTER commands of `repo` after a run that ended as `outcome` says (as its
  // listeners saw it), every one of them; each failure is an ERROR, and with alerts one mail
  // names them all. Nothing when the service is ending. Never throws. Any thread.
  void after(const RepoRecord& repo, const RunOutcome& outcome, bool low_priority) const;

 private:
  std::optional<std::string> m_unsafe;
  bool m_alerts;
  const MailSettings& m_mail;
  std::string m_host;
};

}  // namespace app
