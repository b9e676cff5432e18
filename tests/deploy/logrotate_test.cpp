// tests/deploy/logrotate_test.cpp: the shipped logrotate snippet, run by the real logrotate
// against the running service.
#include "integration/service_harness.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace testing_support {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const std::string SHIPPED_PATH = "/var/lib/quillhold/backup.log";

// The snippet with the scratch directory's log in place of the installed one.
std::string snippet_for(const fs::path& log) {
  std::string text = read_file(source_path("deploy/logrotate/quillhold"));
  auto at = text.find(SHIPPED_PATH);
  EXPECT_NE(at, std::string::npos) << text;
  if (at != std::string::npos) text.replace(at, SHIPPED_PATH.size(), log.string());
  // Owner and group as the test runs: logrotate may only give the new file to root as root.
  if (::geteuid() != 0) {
    auto create = text.find("create 0640 root root");
    if (create != std::string::npos) text.replace(create, 21, "create 0640");
  }
  return text;
}

bool wait_for_file_text(const fs::path& file, const std::string& text) {
  for (int i = 0; i < 600; ++i) {
    if (fs::exists(file) && read_file(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

int run_logrotate(const fs::path& config, const fs::path& state) {
  std::string command = "logrotate -f -s '" + state.string() + "' '" + config.string() + "'";
  return std::system(command.c_str());
}

// logrotate's default create mode moves backup.log to backup.log.1 and creates a new one;
// without any signal the service's next record is already in the new file, and the old file
// keeps what was written before.
TEST(Logrotate, ShippedSnippetRotatesTheRunningServicesLog) {
  if (std::system("command -v logrotate >/dev/null") != 0)
    GTEST_SKIP() << "logrotate is not installed (scripts/install-deps.sh)";
  ScratchDir dir;
  const fs::path root = dir.path();
  const fs::path log = root / "backup.log";
  Json config = Json::object();
  config["LOG_LEVEL"] = "INFO";
  config["REPOSITORIES"] = Json::array();
  write_file(root / "config.json", config.dump(2));
  write_file(root / "logrotate.conf", snippet_for(log));

  Service service(root);
  ASSERT_TRUE(wait_for_file_text(log, "gestartet im Arbeitsverzeichnis")) << service.err();
  ASSERT_EQ(run_logrotate(root / "logrotate.conf", root / "logrotate.state"), 0);
  ASSERT_TRUE(fs::exists(root / "backup.log.1"));
  ASSERT_TRUE(fs::exists(log));
  EXPECT_EQ(read_file(log), "");

  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0);
  const std::string rotated = read_file(root / "backup.log.1");
  const std::string fresh = read_file(log);
  EXPECT_NE(rotated.find("gestartet im Arbeitsverzeichnis"), std::string::npos) << rotated;
  EXPECT_EQ(rotated.find("Der Dienst wird beendet."), std::string::npos) << rotated;
  EXPECT_NE(fresh.find("INFO [quillhold] Der Dienst wird beendet."), std::string::npos) << fresh;
  EXPECT_NE(fresh.find("INFO [quillhold] Dienst beendet."), std::string::npos) << fresh;
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // The second turn: delaycompress compresses the first file now, and a third file starts.
  Service again(root);
  ASSERT_TRUE(wait_for_file_text(log, "gestartet im Arbeitsverzeichnis")) << again.err();
  ASSERT_EQ(run_logrotate(root / "logrotate.conf", root / "logrotate.state"), 0);
  EXPECT_TRUE(fs::exists(root / "backup.log.2.gz"));
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait_exit(), 0);
  EXPECT_NE(read_file(log).find("Dienst beendet."), std::string::npos);
  EXPECT_NE(read_file(root / "backup.log.1").find("gestartet im Arbeitsverzeichnis"),
            std::string::npos);
}

}  // namespace
}  // namespace testing_support
