// app/backup_run.cpp: restic's commands, environment and output stream for one backup.
#include "app/backup_run.h"

#include "app/config.h"
#include "app/redact.h"
#include "app/restic_output.h"
#include "app/run_options.h"
#include "files/utf8.h"
#include "text/words.h"
#include "logging/logging.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <filesystem>
#include <optional>
#include <string_view>

namespace app {
namespace {

// Echo output is flushed whenever restic has no complete line waiting, and at this size.
constexpr std::size_t ECHO_FLUSH_SIZE = 64 * 1024;
constexpr std::size_t READ_SIZE = 64 * 1024;

std::string require_binary(const RepoRecord& repo, Platform platform) {
  auto binary = restic_binary(platform);
  if (!binary)
    throw ConfigError("Repo " + repo.name() + ": restic ist für dieses System nicht vorgesehen");
  return *binary;
}

class BackupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a snapshot left out, as restic's records and words and the service's own check of the
// paths tell: source paths that do not exist, and files restic could not read. Each is named
// once, as it may be logged and mailed, at most UNREADABLE_FILES_LIMIT of each kind.
class Omissions {
 public:
  explicit Omissions(const RepoRecord& repo) : m_repo(repo) {}

  void unreadable(std::string_view file) { add(m_unreadable, file); }
  void missing(std::string_view path) { add(m_missing, path); }

  // One line of restic's standard error: an error record, or a path it skipped.
  void error_line(std::string_view line) {
    if (auto path = skipped_missing_path(line)) {
      missing(*path);
    } else if (auto record = error_record(line)) {
      if (auto file = error_record_file(*record)) unreadable(*file);
    }
  }

  const std::vector<std::string>& unreadable_files() const { return m_unreadable; }
  const std::vector<std::string>& missing_paths() const { return m_missing; }

 private:
  void add(std::vector<std::string>& list, std::string_view name) {
    if (list.size() >= UNREADABLE_FILES_LIMIT) return;
    std::string shown = shown_error_line(name, m_repo);
    if (std::find(list.begin(), list.end(), shown) == list.end()) list.push_back(std::move(shown));
  }

  const RepoRecord& m_repo;
  std::vector<std::string> m_unreadable, m_missing;
};

// Reads restic's output to its end, echoing and handling each record.
class OutputStream {
 public:
  OutputStream(const RepoRecord& repo, const ReportSender& send_report, process::Child& restic,
               bool print_progress, Omissions& omissions)
      : m_repo(repo),
        m_send_report(send_report),
        m_restic(restic),
        m_omissions(omissions),
        m_print(print_progress) {}

  // Whether a summary record was read.
  bool saw_summary() const { return m_summaries > 0; }
  // The last summary record read.
  const std::optional<Json>& last_summary() const { return m_last_summary; }

  void run() {
    std::string buffer(READ_SIZE, '\0');
    auto on_line = [this](std::string_view line) { handle(line); };
    while (std::size_t n = m_restic.read_output(buffer.data(), buffer.size())) {
      m_splitter.feed(std::string_view(buffer.data(), n), on_line);
      if (m_echo.size() >= ECHO_FLUSH_SIZE || !m_restic.output_pending()) flush();
    }
    m_splitter.finish(on_line);
    flush();
  }

  void flush() {
    if (m_echo.empty()) return;
    logging::out(m_echo);
    m_echo.clear();
  }

 private:
  void handle(std::string_view line) {
    const Record& record = m_reader.read(line);
    if (record.kind == Record::Kind::not_object)
      throw BackupError("Repo " + m_repo.name() +
                        ": restic hat eine Zeile geschrieben, die kein JSON-Objekt ist: " +
                        std::string(record.text));
    if (m_print) append_echo(m_echo, record);
    if (record.summary) summary(record);
    else if (record.type == "error") error_record();
  }

  // An error record names the file restic could not read.
  void error_record() {
    if (auto file = error_record_file(m_reader.document())) m_omissions.unreadable(*file);
  }

  void summary(const Record& record) {
    flush();  // the echo of the summary comes before its log line
    logging::root().info("Backupprozess beendet: {}", record.notation);
    Json report = m_reader.document();
    ++m_summaries;
    m_last_summary = report;
    int return_code = m_restic.wait();
    m_send_report(m_repo, report, return_code);
  }

  const RepoRecord& m_repo;
  const ReportSender& m_send_report;
  process::Child& m_restic;
  Omissions& m_omissions;
  int m_summaries = 0;
  std::optional<Json> m_last_summary;
  bool m_print;
  LineSplitter m_splitter;
  RecordReader m_reader;
  std::string m_echo;
};

// Starts restic. A failure names the program as restic and its file, relative as started and
// absolute, since "./quillhold_linux_64" alone does not say what is missing where.
// restic could not be started: its file is missing or cannot be run.
class ResticNotStarted : public BackupError {
 public:
  using BackupError::BackupError;
};

// The service is ending and starts no restic any more (its unlock may have been asked to
// stop): the run ends, and that is no failure.
class RunStopped : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

process::Child start_restic(const process::Spec& spec) {
  try {
    return process::Child::start(spec);
  } catch (const process::Stopping& refused) {
    throw RunStopped(refused.what());
  } catch (const process::Error&) {
    const std::string& file = spec.argv.front();
    std::throw_with_nested(ResticNotStarted("restic (" + file + ", " + shown_path(file) +
                                            ") konnte nicht gestartet werden"));
  }
}

}  // namespace

std::optional<std::string> restic_binary(Platform platform) {
  switch (platform) {
    case Platform::linux: return "./quillhold_linux_64";
    case Platform::windows: return ".\\quillhold_windows_64.exe";
    default: return std::nullopt;
  }
}

std::vector<std::string> unlock_command(const RepoRecord& repo, Platform platform) {
  return restic_command(repo, platform, {"-r", repo.url(), "unlock"});
}

std::vector<std::string> restic_command(const RepoRecord& repo, Platform platform,
                                        const std::vector<std::string>& args) {
  std::vector<std::string> argv = {require_binary(repo, platform)};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::chrono::seconds lock_retry_delay(int attempt) {
  constexpr std::chrono::seconds FIRST{15}, LONGEST{16 * 60};
  std::chrono::seconds delay = FIRST;
  for (int i = 0; i < attempt && delay < LONGEST; ++i) delay *= 2;
  return std::min(delay, LONGEST);
}

std::vector<std::string> backup_paths(const RepoRecord& repo, Platform platform) {
  if (auto list = repo.files_list()) return *list;
  const std::string& files = repo.files_to_backup();
  try {
    return platform == Platform::windows ? text::split_windows(files) : text::split_posix(files);
  } catch (const text::SplitError&) {
    std::throw_with_nested(ConfigError("Repo " + repo.name() +
                                       ": FILES_TO_BACKUP kann nicht in Pfade zerlegt werden"));
  }
}

std::vector<std::string> backup_command(const RepoRecord& repo, Platform platform) {
  // Windows starts the same file without its extension: the system adds .exe.
  std::string binary =
      platform == Platform::windows ? ".\\quillhold_windows_64" : require_binary(repo, platform);
  std::vector<std::string> argv = {binary, "backup", "-r", repo.url(), "--compression",
                                   "max", "--json"};
  if (use_fs_snapshot(repo, platform)) argv.push_back("--use-fs-snapshot");
  const std::vector<std::string> paths = backup_paths(repo, platform);
  argv.insert(argv.end(), paths.begin(), paths.end());
  for (const auto& pattern : repo.exclude_patterns()) argv.push_back("--exclude=" + pattern);
  return argv;
}

process::Environment restic_environment(const RepoRecord& repo, process::Environment base) {
  base["RESTIC_PASSWORD"] = repo.password();
  base["RESTIC_PACK_SIZE"] = repo.pack_size();
  const auto backend = repo.backend();
  if (backend == Backend::s3) {
    base["AWS_ACCESS_KEY_ID"] = repo.aws_access_key_id();
    base["AWS_SECRET_ACCESS_KEY"] = repo.aws_secret_access_key();
  } else if (backend == Backend::rest) {
    base["RESTIC_REST_USERNAME"] = repo.rest_user();
    base["RESTIC_REST_PASSWORD"] = repo.rest_password();
  }
  return base;
}

namespace {

// One run's outcome as it is gathered; told to the caller once, on every way out.
class OutcomeRecorder {
 public:
  OutcomeRecorder(const RepoRecord& repo, const RunEnded& on_end)
      : m_repo(repo), m_on_end(on_end), m_omissions(repo) {
    m_outcome.started = std::chrono::system_clock::now();
  }

  // Whether the caller has been told already.
  bool told() const { return m_told; }

  Omissions& omissions() { return m_omissions; }

  void error_line(std::string shown) {
    m_tail.push_back(std::move(shown));
    if (m_tail.size() > STDERR_TAIL_LINES) m_tail.pop_front();
  }

  // restic has ended with `status` after the output `stream`.
  void ended(int status, const OutputStream& stream) {
    m_outcome.exit_status = status;
    m_outcome.summary = stream.last_summary();
    const std::string code = std::to_string(status) + ", " + exit_status_meaning(status);
    if (status < 0) {
      m_outcome.result = RunResult::killed;
      m_outcome.failure = "restic wurde beendet (Status " + code + ")";
    } else if (!stream.saw_summary()) {
      m_outcome.result = RunResult::no_summary;
      m_outcome.failure = "restic endete ohne Zusammenfassung (Status " + code + ")";
    } else if (status == 0 || status == 3) {
      m_outcome.result = status == 0 ? RunResult::success : RunResult::incomplete;
    } else {
      m_outcome.result = RunResult::failed;
      m_outcome.failure = "restic endete mit Status " + code;
    }
    tell();
  }

  // restic's unlock has been started: what follows counts as a run of restic.
  void restic_started() { m_outcome.restic_started = true; }

  // The preparation before restic failed as `why` says; restic was not started.
  void not_prepared(const std::string& why) {
    m_outcome.result = RunResult::not_started;
    m_outcome.failure = "Vorbereitung fehlgeschlagen: " + why;
    tell();
  }

  // restic was not started because the service is ending.
  void stopped() {
    m_outcome.result = RunResult::stopped;
    tell();
  }

  // `failure` leaves the run.
  void failed(std::exception_ptr failure, const OutputStream* stream, std::optional<int> status) {
    m_outcome.exit_status = status;
    if (stream) m_outcome.summary = stream->last_summary();
    std::string what;
    bool start_failure = false;
    try {
      std::rethrow_exception(failure);
    } catch (const ResticNotStarted& error) {
      what = logging::one_line(error);  // names restic's file and the cause
      start_failure = true;
    } catch (const std::exception& error) {
      what = logging::one_line(error);
    } catch (...) {
      what = "unbekannter Fehler";
    }
    what = redact(what, m_repo);
    m_outcome.result = start_failure ? RunResult::not_started : RunResult::escaped;
    m_outcome.failure = start_failure ? what : "Der Lauf brach mit einem Fehler ab: " + what;
    tell();
  }

 private:
  void tell() {
    m_told = true;
    m_outcome.unreadable_files = m_omissions.unreadable_files();
    m_outcome.missing_paths = m_omissions.missing_paths();
    m_outcome.ended = std::chrono::system_clock::now();
    m_outcome.stderr_tail.assign(m_tail.begin(), m_tail.end());
    if (m_on_end) m_on_end(m_outcome);
  }

  const RepoRecord& m_repo;
  const RunEnded& m_on_end;
  RunOutcome m_outcome;
  std::deque<std::string> m_tail;
  Omissions m_omissions;
  bool m_told = false;
};

// The source paths that do not exist before restic starts, as restic resolves them: against
// the working directory, a link itself counting as there.
void check_paths(const std::vector<std::string>& paths, Omissions& omissions) {
  for (const auto& path : paths) {
    std::error_code error;
    auto status = std::filesystem::symlink_status(files::utf8_path(path), error);
    if (status.type() == std::filesystem::file_type::not_found) omissions.missing(path);
  }
}

// One attempt: restic's unlock, then its backup, read to the end. Returns restic's exit
// status; `locked` tells whether a line of its standard error said another process holds the
// repository's lock.
int attempt_backup(const RepoRecord& repo, Platform platform, const ReportSender& send_report,
                   bool print_progress, OutcomeRecorder& recorder, const process::Environment& env,
                   bool low_priority, std::optional<OutputStream>& stream, bool& locked) {
  const std::string name = repo.name();
  process::Spec unlock{unlock_command(repo, platform), env, false, {}};
  unlock.low_priority = low_priority;
  auto unlocking = start_restic(unlock);
  recorder.restic_started();
  unlocking.wait();

  process::Spec spec{backup_command(repo, platform), env, true, {}};
  spec.low_priority = low_priority;
  check_paths(backup_paths(repo, platform), recorder.omissions());
  // restic's error lines carry terminal escapes (ESC[2K) when it thinks it writes to one:
  // the text is logged, the escapes shown as text. restic may repeat a URL with its login.
  locked = false;
  spec.on_error_line = error_lines(repo, [&name, &recorder, &locked](std::string shown,
                                                                     const std::string& line) {
    logging::service().error("restic ({}): {}", name, shown);
    recorder.error_line(std::move(shown));
    recorder.omissions().error_line(line);
    if (says_locked(line)) locked = true;
  });
  auto restic = start_restic(spec);
  stream.emplace(repo, send_report, restic, print_progress, recorder.omissions());
  try {
    stream->run();
  } catch (...) {
    stream->flush();
    restic.close_pipes();
    int status = restic.wait();
    recorder.failed(std::current_exception(), &*stream, status);
    throw;
  }
  restic.close_pipes();
  return restic.wait();
}

void run_restic(const RepoRecord& repo, Platform platform, const ReportSender& send_report,
                bool print_progress, OutcomeRecorder& recorder, const RunOptions& options) {
  const LockWait& lock_wait = options.lock_wait;
  const std::string name = repo.name();
  const auto env = restic_environment(repo, process::current_environment());
  std::optional<std::chrono::steady_clock::time_point> first_refusal;
  for (int attempt = 0;; ++attempt) {
    std::optional<OutputStream> stream;
    bool locked = false;
    const int status = attempt_backup(repo, platform, send_report, print_progress, recorder, env,
                                      options.low_priority, stream, locked);
    // Another process holds the lock: restic did nothing, and may be asked again.
    if (!stream->saw_summary() && locked && lock_exit_status(status) && lock_wait.wait &&
        lock_wait.limit.count() > 0) {
      const auto now = std::chrono::steady_clock::now();
      if (!first_refusal) first_refusal = now;
      const auto delay = lock_retry_delay(attempt);
      if (now + delay <= *first_refusal + lock_wait.limit) {
        logging::service().info(
            "Repo {}: das Repository ist von einem anderen Prozess gesperrt; neuer Versuch in {} s.",
            name, delay.count());
        if (!lock_wait.wait(delay)) throw RunStopped("Der Dienst wird beendet.");
        continue;
      }
    }
    // Killed, out of memory, or its repository gone without a word: nothing else would tell.
    if (!stream->saw_summary())
      logging::service().error("Repo {}: restic endete ohne Zusammenfassung (Status {})", name,
                               status);
    else
      logging::service().debug("Repo {}: restic endete mit Status {}.", name, status);
    recorder.ended(status, *stream);
    return;
  }
}

// What options.prepare says; a refused start of its commands ends the run as the service's
// end does.
std::optional<std::string> prepared(const RunOptions& options) {
  if (!options.prepare) return std::nullopt;
  try {
    return options.prepare();
  } catch (const process::Stopping& refused) {
    throw RunStopped(refused.what());
  }
}

}  // namespace

void backup(const RepoRecord& repo, Platform platform, const ReportSender& send_report,
            bool print_progress, const RunEnded& on_end, const RunOptions& options) {
  logging::out("Job: " + repo.name() + "\n");
  OutcomeRecorder recorder(repo, on_end);
  try {
    if (auto why = prepared(options)) {
      recorder.not_prepared(*why);
      return;
    }
    run_restic(repo, platform, send_report, print_progress, recorder, options);
  } catch (const RunStopped&) {
    if (!recorder.told()) recorder.stopped();
    logging::service().info("Repo {}: der Lauf endet, weil der Dienst beendet wird.", repo.name());
  } catch (...) {
    if (!recorder.told()) recorder.failed(std::current_exception(), nullptr, std::nullopt);
    throw;
  }
}

}  // namespace app
