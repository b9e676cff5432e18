// app/backup_run.h: one backup of one repository with restic.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/mail_report.h"
#include "process/process.h"

namespace app {

enum class Platform { linux, windows, mac };

// The platform this program was built for.
Platform this_platform();

// The restic file name of the unlock command: "./quillhold_linux_64" on Linux,
// ".\quillhold_windows_64.exe" on Windows, none elsewhere.
std::optional<std::string> restic_binary(Platform platform = this_platform());

// The two restic command lines of a run, argument by argument. Throw ConfigError naming the
// repository and key when a member is absent or not text, text::SplitError (nested in a ConfigError)
// when FILES_TO_BACKUP cannot be split, and ConfigError on a platform without restic.
std::vector<std::string> unlock_command(const nlohmann::ordered_json& repo,
                                        Platform platform = this_platform());
std::vector<std::string> backup_command(const nlohmann::ordered_json& repo,
                                        Platform platform = this_platform());

// The environment of a run's restic processes: `base` with RESTIC_PASSWORD and
// RESTIC_PACK_SIZE, the two AWS keys for S3, and the REST credentials (as
// RESTIC_REST_USERNAME and RESTIC_REST_PASSWORD) for REST repositories.
process::Environment restic_environment(const nlohmann::ordered_json& repo,
                                        process::Environment base);

// Runs one backup of `repo`: prints "Job: {REPO_NAME}", runs restic's unlock and then its
// backup, echoes every record of its output (when print_progress), logs the summary and mails
// the report through `mail`. When restic ends without a summary, logs an ERROR naming the
// repository and restic's exit status. Failures other than a line that is not JSON escape;
// restic has then ended.
void backup(const nlohmann::ordered_json& repo, const MailSettings& mail,
            bool print_progress = true);

}  // namespace app
