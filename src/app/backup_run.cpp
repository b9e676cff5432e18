// app/backup_run.cpp: restic's commands, environment and output stream for one backup.
#include "app/backup_run.h"

#include "app/config.h"
#include "app/mail_report.h"
#include "app/restic_output.h"
#include "app/settings.h"
#include "text/words.h"
#include "logging/logging.h"
#include "text/printable.h"

#include <exception>
#include <string_view>

namespace app {
namespace {

// Echo output is flushed whenever restic has no complete line waiting, and at this size.
constexpr std::size_t ECHO_FLUSH_SIZE = 64 * 1024;
constexpr std::size_t READ_SIZE = 64 * 1024;

const std::string& repo_url(const Json& repo) { return repo_text(repo, "REPO_URL"); }

std::string require_binary(const Json& repo, Platform platform) {
  auto binary = restic_binary(platform);
  if (!binary)
    throw ConfigError("Repo " + display(member(repo, "REPO_NAME")) +
                      ": restic ist für dieses System nicht vorgesehen");
  return *binary;
}

class BackupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads restic's output to its end, echoing and handling each record.
class OutputStream {
 public:
  OutputStream(const Json& repo, const MailSettings& mail, process::Child& restic,
               bool print_progress)
      : m_repo(repo), m_mail(mail), m_restic(restic), m_print(print_progress) {}

  // Whether a summary record was read.
  bool saw_summary() const { return m_summaries > 0; }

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
      throw BackupError("Repo " + display(member(m_repo, "REPO_NAME")) +
                        ": restic hat eine Zeile geschrieben, die kein JSON-Objekt ist: " +
                        std::string(record.text));
    if (m_print) append_echo(m_echo, record);
    if (record.summary) summary(record);
  }

  void summary(const Record& record) {
    flush();  // the echo of the summary comes before its log line
    logging::root().info("Backupprozess beendet: {}", record.notation);
    Json report = m_reader.document();
    ++m_summaries;
    int return_code = m_restic.wait();
    send_report(m_mail, m_repo, report, return_code);
  }

  const Json& m_repo;
  const MailSettings& m_mail;
  process::Child& m_restic;
  int m_summaries = 0;
  bool m_print;
  LineSplitter m_splitter;
  RecordReader m_reader;
  std::string m_echo;
};

}  // namespace

Platform this_platform() {
  return ON_WINDOWS ? Platform::windows : ON_MAC ? Platform::mac : Platform::linux;
}

std::optional<std::string> restic_binary(Platform platform) {
  switch (platform) {
    case Platform::linux: return "./quillhold_linux_64";
    case Platform::windows: return ".\\quillhold_windows_64.exe";
    default: return std::nullopt;
  }
}

std::vector<std::string> unlock_command(const Json& repo, Platform platform) {
  return {require_binary(repo, platform), "-r", repo_url(repo), "unlock"};
}

std::vector<std::string> backup_command(const Json& repo, Platform platform) {
  // Windows starts the same file without its extension: the system adds .exe.
  std::string binary =
      platform == Platform::windows ? ".\\quillhold_windows_64" : require_binary(repo, platform);
  std::vector<std::string> argv = {binary, "backup", "-r", repo_url(repo), "--compression",
                                   "max", "--json"};
  const std::string& files = repo_text(repo, "FILES_TO_BACKUP");
  std::vector<std::string> paths;
  try {
    paths = platform == Platform::windows ? text::split_windows(files) : text::split_posix(files);
  } catch (const text::SplitError&) {
    std::throw_with_nested(ConfigError("Repo " + display(member(repo, "REPO_NAME")) +
                                       ": FILES_TO_BACKUP kann nicht in Pfade zerlegt werden"));
  }
  argv.insert(argv.end(), paths.begin(), paths.end());
  // restic gets the pattern itself: no shell removes quotes here. An empty pattern would
  // exclude nothing, so it gives no argument.
  const std::string& exclude = repo_text(repo, "EXCLUDE_FILES");
  if (!exclude.empty()) argv.push_back("--exclude=" + exclude);
  return argv;
}

process::Environment restic_environment(const Json& repo, process::Environment base) {
  base["RESTIC_PASSWORD"] = repo_text(repo, "RESTIC_PASSWORD");
  base["RESTIC_PACK_SIZE"] = repo_text(repo, "RESTIC_PACK_SIZE");
  const Json& backend = member(repo, "REPO_BACKEND");
  if (backend == "S3") {
    base["AWS_ACCESS_KEY_ID"] = repo_text(repo, "AWS_ACCESS_KEY_ID");
    base["AWS_SECRET_ACCESS_KEY"] = repo_text(repo, "AWS_SECRET_ACCESS_KEY");
  } else if (backend == "REST") {
    base["RESTIC_REST_USERNAME"] = repo_text(repo, "REST_USER");
    base["RESTIC_REST_PASSWORD"] = repo_text(repo, "REST_PASSWORD");
  }
  return base;
}

void backup(const Json& repo, const MailSettings& mail, bool print_progress) {
  std::string name = display(member(repo, "REPO_NAME"));
  logging::out("Job: " + name + "\n");
  auto env = restic_environment(repo, process::current_environment());

  process::Child::start({unlock_command(repo), env, false, {}}).wait();

  process::Spec spec{backup_command(repo), std::move(env), true, {}};
  // restic's error lines carry terminal escapes (ESC[2K) when it thinks it writes to one:
  // the text is logged, the escapes shown as text.
  spec.on_error_line = [&name](std::string_view line) {
    if (!strip(line).empty())
      logging::service().error("restic ({}): {}", name, text::printable(strip(line)));
  };
  auto restic = process::Child::start(spec);
  OutputStream stream(repo, mail, restic, print_progress);
  try {
    stream.run();
  } catch (...) {
    stream.flush();
    restic.close_pipes();
    restic.wait();
    throw;
  }
  restic.close_pipes();
  const int status = restic.wait();
  // Killed, out of memory, or its repository gone without a word: nothing else would tell.
  if (!stream.saw_summary())
    logging::service().error("Repo {}: restic endete ohne Zusammenfassung (Status {})", name, status);
  else
    logging::service().debug("Repo {}: restic endete mit Status {}.", name, status);
}

}  // namespace app
