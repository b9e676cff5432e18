// The running service and its configuration: a configuration that changes or disappears
// while the service runs, and a second service started on the same configuration.
#include "integration/service_harness.h"

#include <gtest/gtest.h>

#include <signal.h>

namespace testing_support {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class ServiceFaults : public ::testing::Test {
 protected:
  ScratchDir dir;
  fs::path root = dir.path();

  ServiceFaults() {
    fs::copy_file(source_path("tests/fakes/fake_restic.sh"), root / "work/quillhold_linux_64");
    fs::create_directories(root / "fake");
  }
  void config(const std::string& name, double interval, Json log_level = "INFO") {
    Json repo = repo_record(name, "repo", "/data");
    repo["BACKUP_INTERVAL"] = interval;
    Json config = {{"LOG_LEVEL", log_level}, {"REPOSITORIES", Json::array({repo})}};
    write_file(root / "config.json", config.dump(2));
  }
  std::map<std::string, std::string> env() { return {{"FAKE_RESTIC_DIR", (root / "fake").string()}}; }
};

bool wait_count(Service& service, const std::string& text, std::size_t times) {
  for (int i = 0; i < 1500 && count(service.out(), text) < times; ++i)
    std::this_thread::sleep_for(20ms);
  return count(service.out(), text) >= times;
}

// The configuration is read once, at start-up: a changed or removed file takes effect at the
// next start only.
TEST_F(ServiceFaults, ConfigurationChangedOrRemovedWhileRunningChangesNothingUntilTheNextStart) {
  config("Alt", 0.04);  // every 2.4 s
  Service service(root, env());
  ASSERT_TRUE(wait_count(service, "Job: Alt\n", 1)) << service.err();
  config("Neu", 0.04, "DEBUG");
  ASSERT_TRUE(wait_count(service, "Job: Alt\n", 2)) << service.out();
  fs::remove(root / "config.json");
  ASSERT_TRUE(wait_count(service, "Job: Alt\n", 3)) << service.out();
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0);
  EXPECT_EQ(service.out().find("Job: Neu"), std::string::npos) << service.out();
  EXPECT_EQ(service.err().find("Neu"), std::string::npos) << service.err();
  EXPECT_EQ(service.err().find("DEBUG"), std::string::npos) << "the log level stayed INFO";
  // The next start reads the file again.
  config("Neu", 60);
  Service next(root, env());
  EXPECT_TRUE(next.wait_stdout("Job: Neu\n")) << next.err();
}

// One service per configuration: a second one started on the same configuration, from the
// same working directory or another beside it, refuses to start; the first goes on.
TEST_F(ServiceFaults, SecondServiceOnTheSameConfigurationRefusesToStart) {
  config("Eins", 60);
  fs::create_directories(root / "work2");
  fs::copy_file(root / "work/quillhold_linux_64", root / "work2/quillhold_linux_64");
  Service first(root, env());
  ASSERT_TRUE(first.wait_stderr("Füge Repo Eins zum Scheduler hinzu.")) << first.err();
  ASSERT_TRUE(first.wait_stdout("Job: Eins\n"));

  for (const char* workdir : {"work", "work2"}) {
    SCOPED_TRACE(workdir);
    Service second(root, env(), {}, {"/bin/sh", "-c", std::string("cd ../") + workdir + " && exec \"$0\""});
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_NE(second.err().find("Ein anderer Quillhold-Dienst (Prozess " +
                                std::to_string(first.pid()) +
                                ") arbeitet bereits mit ../config.json (Sperrdatei "
                                "../quillhold.lock); dieser Start wird abgebrochen."),
              std::string::npos)
        << second.err();
    EXPECT_EQ(second.out().find("Job:"), std::string::npos) << second.out();
  }
  EXPECT_TRUE(process_alive(first.pid()));
  EXPECT_EQ(count(read_file(root / "backup.log"), "Füge Repo Eins"), 1u) << "only the first logs";

  // The lock goes with its holder, also one that is killed outright.
  first.signal(SIGKILL);
  first.wait_exit();
  Service third(root, env());
  EXPECT_TRUE(third.wait_stdout("Job: Eins\n")) << third.err();
  third.signal(SIGTERM);
  EXPECT_EQ(third.wait_exit(), 0);
}

}  // namespace
}  // namespace testing_support
