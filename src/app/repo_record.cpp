// app/repo_record.cpp: the keys of a repository record, their types, and the record's tests.
#include "app/repo_record.h"

#include "app/config.h"
#include "scheduler/scheduler.h"
#include "text/notation.h"

#include <cmath>
#include <string_view>
#include <utility>
#include <vector>

namespace app {
namespace {

using Json = nlohmann::ordered_json;

// One lasting null, so that member() can return a reference even for an absent key.
const Json NULL_VALUE = nullptr;

// The accepted values of REPO_BACKEND, in the order messages name them.
constexpr std::pair<std::string_view, Backend> BACKENDS[] = {
    {"LOCAL", Backend::local}, {"S3", Backend::s3},         {"SFTP", Backend::sftp},
    {"REST", Backend::rest},   {"RCLONE", Backend::rclone},
};

const char* field_type_name(const Json& value) {
  return value.is_null() ? "null" : value.type_name();
}

// Compares exactly, case included, and never throws: a value that is not text gives nullopt, like
// an unknown name.
std::optional<Backend> backend_of(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& name = value.get_ref<const std::string&>();
  for (const auto& [text, backend] : BACKENDS)
    if (name == text) return backend;
  return std::nullopt;
}

// Why `value`, the member `key`, is no text, in the words of a run's failure; nullopt for a
// text.
std::optional<std::string> not_text(const Json* value, const char* key) {
  if (value && value->is_string()) return std::nullopt;
  if (!value) return std::string("der Schlüssel ") + key + " fehlt (erwartet: Text)";
  return std::string(key) + " muss Text sein, ist aber " + field_type_name(*value);
}

// The elements of the list `value`, the member `key`, as text. Throws ConfigError naming
// the first element that is not text.
std::vector<std::string> texts_of(const Json& value, const char* key, const std::string& repo) {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (!value[i].is_string())
      throw ConfigError("Repo " + repo + ": " + key + "[" + std::to_string(i) +
                        "] muss Text sein, ist aber " + field_type_name(value[i]));
    texts.push_back(value[i].get<std::string>());
  }
  return texts;
}

// Why the list `value`, the member `key`, cannot be used: empty where it may not be (`empty`
// false), or an element that is no text or an empty one. nullopt for anything but a list.
std::optional<std::string> list_problem(const Json& value, const char* key, bool empty) {
  if (!value.is_array()) return std::nullopt;
  if (value.empty() && !empty) return std::string(key) + " ist eine leere Liste.";
  for (std::size_t i = 0; i < value.size(); ++i)
    if (!value[i].is_string() || value[i].get_ref<const std::string&>().empty())
      return std::string(key) + "[" + std::to_string(i) +
             "] muss nicht-leerer Text sein, ist aber " + text::to_notation(value[i]) + ".";
  return std::nullopt;
}

}  // namespace

// The pointer leads into the document. A key that is present with the value null gives a pointer
// to that null, not nullptr; text() and name_at() rely on this to tell "absent" from "null".
const Json* RepoRecord::find(const char* key) const {
  auto it = m_record->find(key);  // no object: end(), as for an absent key
  return it == m_record->end() ? nullptr : &*it;
}

// Treats absent and null alike, for callers that need no such difference.
const Json& RepoRecord::member(const char* key) const {
  const Json* value = find(key);
  return value ? *value : NULL_VALUE;
}

const std::string& RepoRecord::text(const char* key) const {
  const Json* value = find(key);
  const auto problem = not_text(value, key);
  if (!problem) return value->get_ref<const std::string&>();
  const Json* name = find("REPO_NAME");
  const std::string shown = name ? display(*name) : "?";
  throw ConfigError("Repo " + shown + ": " + *problem);
}

std::string RepoRecord::name() const { return display(member("REPO_NAME")); }

// `index` serves the message only. A REPO_NAME that is null counts as present here and is
// displayed.
std::string RepoRecord::name_at(std::size_t index) const {
  const Json* name = find("REPO_NAME");
  if (!name)
    throw ConfigError("Konfigurationsdatei " + CONFIG_FILE.string() + ": REPOSITORIES[" +
                      std::to_string(index) + "] hat keinen REPO_NAME");
  return display(*name);
}

// Throws MailError rather than the ConfigError of text(), since report_subject promises that type.
// send_report calls it before its try block, so the error leaves the backup run's report step
// unlogged there.
const std::string& RepoRecord::report_name() const {
  const Json* name = find("REPO_NAME");
  if (!name) throw MailError("Repository-Eintrag hat kein Feld REPO_NAME");
  if (!name->is_string())
    throw MailError("Repository-Eintrag: das Feld REPO_NAME ist kein Text: " + name->dump());
  return name->get_ref<const std::string&>();
}

const std::string& RepoRecord::url() const { return text("REPO_URL"); }
const std::string& RepoRecord::password() const { return text("RESTIC_PASSWORD"); }
const std::string& RepoRecord::pack_size() const { return text("RESTIC_PACK_SIZE"); }
const std::string& RepoRecord::files_to_backup() const { return text("FILES_TO_BACKUP"); }
const std::string& RepoRecord::exclude_files() const { return text("EXCLUDE_FILES"); }
std::optional<std::vector<std::string>> RepoRecord::files_list() const {
  const Json& value = member("FILES_TO_BACKUP");
  if (!value.is_array()) return std::nullopt;
  return texts_of(value, "FILES_TO_BACKUP", name());
}

std::vector<std::string> RepoRecord::exclude_patterns() const {
  const Json& value = member("EXCLUDE_FILES");
  if (value.is_array()) return texts_of(value, "EXCLUDE_FILES", name());
  // restic gets the pattern itself: no shell removes quotes here. An empty pattern would
  // exclude nothing, so it gives no argument.
  const std::string& pattern = exclude_files();
  if (pattern.empty()) return {};
  return {pattern};
}

const std::string& RepoRecord::aws_access_key_id() const { return text("AWS_ACCESS_KEY_ID"); }
const std::string& RepoRecord::aws_secret_access_key() const {
  return text("AWS_SECRET_ACCESS_KEY");
}
const std::string& RepoRecord::rest_user() const { return text("REST_USER"); }
const std::string& RepoRecord::rest_password() const { return text("REST_PASSWORD"); }

std::optional<Backend> RepoRecord::backend() const { return backend_of(member("REPO_BACKEND")); }

// Text such as "60" is not converted and gives NaN. Zero and negative numbers pass through
// unchanged; interval_problem sorts them out.
double RepoRecord::interval() const {
  const Json& value = member("BACKUP_INTERVAL");
  return value.is_number() ? value.get<double>() : NAN;
}

std::optional<std::string> RepoRecord::interval_problem() const {
  const double minutes = interval();
  const std::string shown = text::to_notation(member("BACKUP_INTERVAL"));
  // The negation catches NaN along with zero, negative and infinite values. An absent interval
  // also ends here and is shown as None.
  if (!(std::isfinite(minutes) && minutes > 0))
    return "BACKUP_INTERVAL " + shown +
           " ist keine positive Zahl von Minuten; das Backup läuft nur einmal, beim Start.";
  // Asked only once `minutes` is known to be finite and positive. The cast drops any fraction of
  // the limit for the message.
  if (!scheduler::repeats(minutes))
    return "BACKUP_INTERVAL " + shown + " ist zu groß (höchstens " +
           std::to_string(static_cast<long long>(scheduler::MAX_INTERVAL_MINUTES)) +
           " Minuten); das Backup läuft nur einmal, beim Start.";
  return std::nullopt;
}

std::optional<std::string> repo_config_problem(const RepoRecord& repo) {
  for (const char* key : {"FILES_TO_BACKUP", "RESTIC_PASSWORD", "BACKUP_INTERVAL"})
    if (repo.member(key).is_null()) return std::string(key) + " fehlt oder ist null.";
  const Json& backend = repo.member("REPO_BACKEND");
  const auto known = backend_of(backend);
  if (!known)
    return "REPO_BACKEND " + text::to_notation(backend) +
           " ist keiner von LOCAL, S3, SFTP, REST, RCLONE.";
  const auto required = *known == Backend::s3
                            ? std::vector<const char*>{"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"}
                        : *known == Backend::rest
                            ? std::vector<const char*>{"REST_USER", "REST_PASSWORD"}
                            : std::vector<const char*>{};
  for (const char* key : required)
    if (repo.member(key).is_null())
      return "REPO_BACKEND " + backend.get<std::string>() + " braucht " + key +
             ", der fehlt oder null ist.";
  // Both keys may also be lists of text: one path, one pattern each.
  if (auto problem = list_problem(repo.member("FILES_TO_BACKUP"), "FILES_TO_BACKUP", false))
    return problem;
  return list_problem(repo.member("EXCLUDE_FILES"), "EXCLUDE_FILES", true);
}

std::optional<std::string> RepoRecord::heartbeat_url() const {
  if (member("HEARTBEAT_URL").is_null()) return std::nullopt;
  return text("HEARTBEAT_URL");
}

std::optional<double> RepoRecord::overdue_after_hours() const {
  return overdue_hours(member("OVERDUE_AFTER_HOURS"));
}

std::optional<double> overdue_hours(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_number()) return NAN;
  const double hours = value.get<double>();
  return std::isfinite(hours) && hours > 0 && hours <= MAX_OVERDUE_HOURS ? hours : NAN;
}

bool is_record_key(std::string_view key) {
  static constexpr std::string_view KEYS[] = {
      "REPO_NAME",         "REPO_URL",          "REPO_BACKEND",          "RESTIC_PASSWORD",
      "RESTIC_PACK_SIZE",  "FILES_TO_BACKUP",   "EXCLUDE_FILES",         "BACKUP_INTERVAL",
      "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "REST_USER",         "REST_PASSWORD",
      "OVERDUE_AFTER_HOURS", "HEARTBEAT_URL",
      // Beyond the service's own run: commands around it, shadow copies, priority.
      "RUN_BEFORE", "RUN_AFTER", "HOOK_TIMEOUT_MINUTES", "USE_FS_SNAPSHOT", "LOW_PRIORITY",
      // Beyond the service's own run: the care of the repository.
      "RETENTION", "PRUNE", "CHECK", "RESTORE_DRILL"};
  for (auto known : KEYS)
    if (key == known) return true;
  return false;
}

std::vector<std::string> RepoRecord::secrets() const {
  std::vector<std::string> found;
  auto add = [&found](std::string value) {
    if (!value.empty()) found.push_back(std::move(value));
  };
  for (const char* key :
       {"RESTIC_PASSWORD", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "REST_PASSWORD"})
    if (const Json* value = find(key); value && value->is_string())
      add(value->get<std::string>());
  // REST_USER is a login only for a REST repository; elsewhere it is unused, and replacing
  // a word such as "backup" would only make restic's messages harder to read.
  if (const Json* user = find("REST_USER");
      user && user->is_string() && backend() == Backend::rest)
    add(user->get<std::string>());
  if (const Json* url = find("REPO_URL"); url && url->is_string()) {
    // scheme://user:password@host/...: the login ends at the last @ before the path.
    const std::string& text = url->get_ref<const std::string&>();
    auto scheme = text.find("://");
    if (scheme != std::string::npos) {
      auto start = scheme + 3;
      auto end = text.find('/', start);
      auto at = text.rfind('@', end == std::string::npos ? std::string::npos : end);
      if (at != std::string::npos && at >= start) {
        std::string login = text.substr(start, at - start);
        add(login);
        if (auto colon = login.find(':'); colon != std::string::npos) add(login.substr(colon + 1));
      }
    }
  }
  return found;
}

std::vector<std::string> run_problems(const RepoRecord& repo) {
  std::vector<const char*> keys = {"REPO_URL", "FILES_TO_BACKUP", "EXCLUDE_FILES",
                                   "RESTIC_PASSWORD", "RESTIC_PACK_SIZE"};
  const auto backend = repo.backend();
  if (backend == Backend::s3) keys.insert(keys.end(), {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"});
  if (backend == Backend::rest) keys.insert(keys.end(), {"REST_USER", "REST_PASSWORD"});
  std::vector<std::string> problems;
  for (const char* key : keys) {
    const Json* value = repo.find(key);
    // A list of the two lists is checked with the record (repo_config_problem()).
    const bool list_allowed = std::string_view(key) == "FILES_TO_BACKUP" ||
                              std::string_view(key) == "EXCLUDE_FILES";
    if (list_allowed && value && value->is_array()) continue;
    if (auto problem = not_text(value, key))
      problems.push_back(*problem + "; jedes Backup dieses Repositorys schlägt so fehl.");
  }
  return problems;
}

bool validate_repo_config(const RepoRecord& repo) { return !repo_config_problem(repo); }

}  // namespace app
