// The status files as Prometheus's own tools read them: promtool checks quillhold.prom, and
// a real node_exporter serves it through its textfile collector.
#include "app/monitor/status_export.h"
#include "app/monitor/health.h"

#include "net/handle.h"
#include "smtp/test_mail_server.h"
#include "support/scratch_dir.h"
#include "support/spawn.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace app {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

using test_support::read_file;
using test_support::spawn;

int exit_status(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

size_t append(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// GET `url` over plain HTTP on loopback; nullopt when nothing answers 200.
std::optional<std::string> fetch(const std::string& url) {
  net::Deadline deadline;
  deadline.connect = seconds(2);
  deadline.total = seconds(10);
  net::Handle handle("http", deadline);
  std::string body;
  handle.set(CURLOPT_URL, url.c_str(), "URL");
  handle.set(CURLOPT_WRITEFUNCTION, append, "WRITEFUNCTION");
  handle.set(CURLOPT_WRITEDATA, &body, "WRITEDATA");
  if (handle.perform() != CURLE_OK || handle.response_code() != 200) return std::nullopt;
  return body;
}

// A node_exporter with only its textfile collector, on a free loopback port.
class NodeExporter {
 public:
  NodeExporter(const fs::path& textfiles, const fs::path& log) : m_port(test_mail::unused_port()) {
    m_pid = spawn({"/usr/bin/prometheus-node-exporter", "--collector.disable-defaults",
                   "--collector.textfile", "--collector.textfile.directory=" + textfiles.string(),
                   "--web.listen-address=127.0.0.1:" + std::to_string(m_port)},
                  log, "/dev/null");
  }
  ~NodeExporter() {
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
  }
  NodeExporter(const NodeExporter&) = delete;
  NodeExporter& operator=(const NodeExporter&) = delete;

  // The metrics page once the exporter answers (up to 30 s).
  std::optional<std::string> metrics() const {
    const std::string url = "http://127.0.0.1:" + std::to_string(m_port) + "/metrics";
    for (int attempt = 0; attempt < 300; ++attempt) {
      if (auto page = fetch(url)) return page;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
  }

 private:
  int m_port;
  pid_t m_pid = -1;
};

// The board of a configuration with a name that needs escaping, one run done.
std::shared_ptr<StatusBoard> written_board(const fs::path& dir) {
  const Json config = {{"STATUS_DIR", dir.string()},
                       {"REPOSITORIES",
                        {{{"REPO_NAME", "Server \"B\xc3\xbcro\"\\neu"},
                          {"REPO_URL", "/srv/r"},
                          {"RESTIC_PASSWORD", "pw-geheim"},
                          {"FILES_TO_BACKUP", "/d"},
                          {"REPO_BACKEND", "LOCAL"},
                          {"BACKUP_INTERVAL", 60}},
                         {{"REPO_NAME", "Zwei\nZeilen"},
                          {"REPO_URL", "/srv/s"},
                          {"RESTIC_PASSWORD", "pw"},
                          {"FILES_TO_BACKUP", "/d"},
                          {"REPO_BACKEND", "LOCAL"},
                          {"BACKUP_INTERVAL", 60}}}}};
  auto board = make_status_board(config, configured_records(config), std::chrono::system_clock::now());
  RunOutcome ok;
  ok.result = RunResult::success;
  ok.exit_status = 0;
  ok.started = std::chrono::system_clock::now() - seconds(20);
  ok.ended = std::chrono::system_clock::now();
  ok.summary = Json{{"files_new", 3}, {"files_changed", 1}, {"data_added", 777}};
  Health(config, configured_records(config), {board})
      .run_ended(0, RepoRecord(config["REPOSITORIES"][0]), ok);
  board->update_checked(std::chrono::system_clock::now(), false);
  return board;
}

TEST(StatusPrometheus, PromtoolAcceptsTheWrittenFile) {
  test_support::ScratchDir dir;
  auto board = written_board(dir / "status");
  const fs::path file = dir / "status" / "quillhold.prom";
  EXPECT_EQ(
      exit_status(spawn({"/usr/bin/promtool", "check", "metrics"}, dir / "promtool.log", file)), 0)
      << read_file(dir / "promtool.log") << read_file(file);
}

TEST(StatusPrometheus, NodeExporterServesTheServicesMetrics) {
  test_support::ScratchDir dir;
  auto board = written_board(dir / "status");
  NodeExporter exporter(dir / "status", dir / "exporter.log");
  auto page = exporter.metrics();
  ASSERT_TRUE(page) << read_file(dir / "exporter.log");
  const std::string a = "{index=\"0\",repo=\"Server \\\"B\xc3\xbcro\\\"\\\\neu\"}";
  const std::string b = "{index=\"1\",repo=\"Zwei\\nZeilen\"}";
  for (const std::string& sample : std::vector<std::string>{
           "quillhold_build_info{version=\"6.0\"} 1", "quillhold_files_new" + a + " 3",
           "quillhold_files_changed" + a + " 1", "quillhold_data_added_bytes" + a + " 777",
           "quillhold_last_exit_status" + a + " 0",
           "quillhold_last_success_timestamp_seconds" + b + " 0", "quillhold_overdue" + b + " 0",
           "quillhold_update_check_success 0", "quillhold_invalid_repositories 0"}) {
    SCOPED_TRACE(sample);
    EXPECT_NE(page->find("\n" + sample + "\n"), std::string::npos) << *page;
  }
  // The file was read without complaint, and its time is what the down alert watches.
  EXPECT_NE(page->find("node_textfile_scrape_error 0"), std::string::npos) << *page;
  EXPECT_NE(page->find("node_textfile_mtime_seconds{file=\""), std::string::npos) << *page;
  EXPECT_NE(page->find("quillhold.prom\"}"), std::string::npos) << *page;
  EXPECT_EQ(page->find("geheim"), std::string::npos);
}

}  // namespace
}  // namespace app
