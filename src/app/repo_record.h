// app/repo_record.h: one repository record of the configuration, read through a typed view.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace app {

// A mail report that cannot be built (a record without REPO_NAME, a summary member missing or
// of the wrong kind), or mail settings that are missing when a report is to be sent. Declared
// with the record, whose report name is the first thing a report needs (app/mail_report.h).
class MailError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The longest overdue limit, in hours: a hundred years.
inline constexpr double MAX_OVERDUE_HOURS = 100.0 * 365 * 24;

// The kinds of storage that REPO_BACKEND may name (LOCAL, S3, SFTP, REST, RCLONE).
enum class Backend { local, s3, sftp, rest, rclone };

// A read-only view of one element of the configuration's REPOSITORIES. The record stays the
// document it was loaded as; this view is the one place that knows its keys and their
// types. It does not own the document, which must outlive it; the constructor refuses a
// temporary. Copyable; documents are only read, so views may be used on any thread.
//
// A text member is read when it is used: an absent one, or one that is not text, throws
// ConfigError naming the repository, the key and the expected type. Wherever the view tests
// for null, an absent key counts as null.
class RepoRecord {
 public:
  explicit RepoRecord(const nlohmann::ordered_json& record) : m_record(&record) {}
  RepoRecord(nlohmann::ordered_json&&) = delete;

  // REPO_NAME as the job line and messages show it: text as it is, anything else in
  // mapping notation; None when it is absent or null.
  std::string name() const;
  // The same for the record at REPOSITORIES[index], as start-up lists it. Throws ConfigError
  // naming that position when the record has no REPO_NAME.
  std::string name_at(std::size_t index) const;
  // REPO_NAME for the mail report's subject. Throws MailError when it
  // is absent or not text: no report can be built then.
  const std::string& report_name() const;

  const std::string& url() const;              // REPO_URL, restic's -r
  const std::string& password() const;         // RESTIC_PASSWORD
  const std::string& pack_size() const;        // RESTIC_PACK_SIZE, in MiB as restic reads it
  const std::string& files_to_backup() const;  // FILES_TO_BACKUP, several paths in one text
  const std::string& exclude_files() const;    // EXCLUDE_FILES, one pattern
  // FILES_TO_BACKUP given as a list: its elements, each one path as it stands; nullopt when
  // it is no list (the text form, which backup_paths() splits). Throws ConfigError naming
  // the element that is not text.
  std::optional<std::vector<std::string>> files_list() const;
  // EXCLUDE_FILES as restic's patterns: the text itself (none for an empty text), or the
  // elements of a list in order (none for an empty list). Throws ConfigError when it is
  // absent or neither text nor a list of text.
  std::vector<std::string> exclude_patterns() const;
  // The record itself, as the configuration holds it.
  const nlohmann::ordered_json& document() const { return *m_record; }
  // REPO_BACKEND; nullopt when it is not exactly one of the five names (null, a number, s3).
  std::optional<Backend> backend() const;
  const std::string& aws_access_key_id() const;      // AWS_ACCESS_KEY_ID
  const std::string& aws_secret_access_key() const;  // AWS_SECRET_ACCESS_KEY
  const std::string& rest_user() const;              // REST_USER
  const std::string& rest_password() const;          // REST_PASSWORD

  // BACKUP_INTERVAL in minutes, as the scheduler takes it; NaN when it is not a number.
  double interval() const;
  // Why the backup job of this record runs only once, at start-up (BACKUP_INTERVAL is not a
  // positive number of minutes, or too large to repeat at), in a sentence for the log;
  // nullopt when the job repeats.
  std::optional<std::string> interval_problem() const;

  // OVERDUE_AFTER_HOURS, the record's own overdue limit: nullopt when absent or null;
  // NaN when it is not a positive number of hours up to MAX_OVERDUE_HOURS.
  std::optional<double> overdue_after_hours() const;

  // Every secret the record holds, as text restic or a peer may repeat: RESTIC_PASSWORD, the
  // two AWS keys, REST_PASSWORD, REST_USER of a REST record (a login) and the login part of
  // REPO_URL
  // ("user:password" and the password alone). Members that are absent, not text or empty
  // give nothing. Never throws.
  std::vector<std::string> secrets() const;

  // HEARTBEAT_URL: the record's own ping URL for the outside watcher; nullopt when the
  // record has none (absent or null). Throws ConfigError when it is not text.
  std::optional<std::string> heartbeat_url() const;

  friend std::optional<std::string> repo_config_problem(const RepoRecord& repo);
  friend std::vector<std::string> run_problems(const RepoRecord& repo);

 private:
  // The member `key`: nullptr when the record lacks it or is no object.
  const nlohmann::ordered_json* find(const char* key) const;
  // The member `key`, null when absent.
  const nlohmann::ordered_json& member(const char* key) const;
  const std::string& text(const char* key) const;

  const nlohmann::ordered_json* m_record;
};

// One element of the configuration's REPOSITORIES as start-up checks it: its position, a view
// of it, and why it is not scheduled (repo_config_problem(); nullopt: it is valid).
struct ConfiguredRecord {
  std::size_t index;
  RepoRecord repo;
  std::optional<std::string> problem;
  bool valid() const { return !problem; }
};

// The configuration's records in file order, each checked once: built at start-up
// (configured_records() in app/config.h) and handed to every part that watches or runs them.
// Views of the configuration, which must outlive the list.
using Records = std::vector<ConfiguredRecord>;

// Why `repo` may not be scheduled, in a sentence for the administrator; nullopt when it may.
// Tests, in this order and reading only the keys they reach: FILES_TO_BACKUP, RESTIC_PASSWORD
// and BACKUP_INTERVAL not null, REPO_BACKEND one of the five names, the two AWS keys not
// null for S3, REST_USER and REST_PASSWORD not null for REST; then, where FILES_TO_BACKUP or
// EXCLUDE_FILES is a list, that it holds only non-empty text (FILES_TO_BACKUP at least one),
// the element at fault named by its index from 0.
std::optional<std::string> repo_config_problem(const RepoRecord& repo);

// What makes every backup run of `repo` fail although the record is valid and scheduled: each
// key that the run reads as text (REPO_URL, FILES_TO_BACKUP, EXCLUDE_FILES, RESTIC_PASSWORD,
// RESTIC_PACK_SIZE; the two AWS keys for S3, REST_USER and REST_PASSWORD for REST) and that
// is absent or of another type, in that order, one German sentence each naming the key and
// the expected type (as the run's ConfigError does, without the repository's name). Empty
// when the runs can read every key they need. Never throws.
std::vector<std::string> run_problems(const RepoRecord& repo);

// An OVERDUE_AFTER_HOURS value, of a record or of ALERTS, as a limit: nullopt for null; NaN
// when it is not a positive number of hours up to MAX_OVERDUE_HOURS.
std::optional<double> overdue_hours(const nlohmann::ordered_json& value);

// Whether `key` is a key of a repository record that some part of the service reads.
bool is_record_key(std::string_view key);

// Whether `repo` may be scheduled: repo_config_problem() finds nothing.
bool validate_repo_config(const RepoRecord& repo);

}  // namespace app
