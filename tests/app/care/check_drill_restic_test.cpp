// Tests of the check and the restore drill with Debian's restic on real local repositories:
// a good repository, files changed after the backup, names that restic's patterns read as
// globs, a damaged and a missing pack, a wrong password, a repository with another host's
// snapshots only, and another process's exclusive lock.
#include "app/care/care_restic.h"
#include "app/care/check.h"
#include "app/care/drill.h"

#include "support/file_text.h"
#include "support/scratch_dir.h"
#include "support/spawn.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

namespace app {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using Result = DrillResult::Result;

const std::string PASSWORD = "Probe-Geheimnis-30";

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

class CheckAndDrill : public ::testing::Test {
 protected:
  CheckAndDrill() {
    fs::create_directories(m_dir / "work");
    fs::create_directories(data());
    fs::create_symlink("/usr/bin/restic", m_dir / "work" / "quillhold_linux_64");
    ::setenv("RESTIC_CACHE_DIR", (m_dir / "cache").c_str(), 1);
    EXPECT_EQ(restic("init -q"), 0);
    fs::current_path(m_dir / "work");  // restic's file is found from the working directory
  }
  ~CheckAndDrill() override { fs::current_path(m_before); }

  fs::path data() const { return m_dir / "data"; }
  std::string repo() const { return (m_dir / "repo").string(); }

  int restic(const std::string& args) const {
    const std::string command = "RESTIC_PASSWORD='" + PASSWORD + "' /usr/bin/restic -r '" + repo() +
                                "' " + args + " >/dev/null 2>&1";
    return WEXITSTATUS(std::system(command.c_str()));
  }
  void backup(const std::string& host = "hier") const {
    ASSERT_EQ(restic("backup -q --host " + host + " '" + data().string() + "'"), 0);
  }

  Json record(const std::string& password = PASSWORD) const {
    return {{"REPO_NAME", "Daten"},          {"REPO_URL", repo()},
            {"RESTIC_PASSWORD", password},   {"RESTIC_PACK_SIZE", "16"},
            {"REPO_BACKEND", "LOCAL"},       {"FILES_TO_BACKUP", data().string()}};
  }

  DrillResult drill(const Json& record_json, const std::string& host = "hier", int files = 20) const {
    DrillSettings settings;
    settings.host = host;
    settings.policy.interval_hours = 24;
    settings.policy.files = files;
    settings.target = m_dir / "drill";
    settings.seed = 30;
    const DrillResult result = run_drill(RepoRecord(record_json), settings);
    EXPECT_FALSE(fs::exists(m_dir / "drill"));
    return result;
  }

  // The ids of the repository's snapshots, one a line.
  std::string snapshot_ids() const {
    const std::string command = "RESTIC_PASSWORD='" + PASSWORD + "' /usr/bin/restic -r '" + repo() +
                                "' snapshots --json 2>/dev/null";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    std::string ids;
    for (const auto& snapshot : Json::parse(out)) ids += snapshot["id"].get<std::string>() + "\n";
    return ids;
  }

  CareCall check(const Json& record_json, std::optional<Subset> subset) const {
    const RepoRecord repo(record_json);
    return call_restic(repo, check_command(repo, Platform::linux, subset), true);
  }

  // The paths of the drill's files, sorted: as restic names them in the snapshot.
  std::vector<std::string> under_data(std::vector<std::string> names) const {
    for (auto& name : names) name = (data() / name).string();
    std::sort(names.begin(), names.end());
    return names;
  }

  test_support::ScratchDir m_dir;
  fs::path m_before = fs::current_path();
};

void write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST_F(CheckAndDrill, GoodRepositoryPassesTheCheckAndTheDrillNamesItsFiles) {
  const std::vector<std::string> names = {"a.txt", "a[1].txt", "st*r?.txt", "back\\slash",
                                          "sub dir/x.txt"};
  fs::create_directories(data() / "sub dir");
  for (const auto& name : names) write(data() / name, "Inhalt von " + name + "\n");
  write(data() / "leer", "");
  fs::create_symlink("a.txt", data() / "verweis");
  backup();

  const DrillResult result = drill(record());
  ASSERT_EQ(result.result, Result::passed) << result.cause << "\n" << joined(result.lines);
  std::vector<std::string> compared = result.compared;
  std::sort(compared.begin(), compared.end());
  EXPECT_EQ(compared, under_data(names));
  std::uint64_t bytes = 0;
  for (const auto& name : names) bytes += ("Inhalt von " + name + "\n").size();
  EXPECT_EQ(result.bytes, bytes);
  EXPECT_EQ(result.snapshot.size(), 8u);

  // FILES bounds the files compared.
  EXPECT_EQ(drill(record(), "hier", 2).compared.size(), 2u);

  for (const auto& subset : {std::optional<Subset>(), std::optional<Subset>(Subset{1, 1})}) {
    const CareCall call = check(record(), subset);
    EXPECT_EQ(call.status, 0) << joined(call.lines);
    EXPECT_NE(call.output.find("no errors were found"), std::string::npos) << call.output;
  }
}

// A newer snapshot of more paths matches restic's --path filter too; the drill takes the
// newest of exactly the record's paths, and compares none of the other snapshot's files.
TEST_F(CheckAndDrill, SnapshotOfMorePathsIsNotTheOneDrilled) {
  write(data() / "a.txt", "eins\n");
  backup();
  const std::string before = snapshot_ids();
  fs::create_directories(m_dir / "mehr");
  write(m_dir / "mehr" / "b.txt", "zwei\n");
  ASSERT_EQ(restic("backup -q --host hier '" + data().string() + "' '" + (m_dir / "mehr").string() + "'"), 0);
  const DrillResult result = drill(record());
  ASSERT_EQ(result.result, Result::passed) << result.cause << "\n" << joined(result.lines);
  EXPECT_EQ(result.compared, under_data({"a.txt"}));
  EXPECT_EQ(before.substr(0, 8), result.snapshot);
}

TEST_F(CheckAndDrill, FileChangedAfterTheBackupIsNeverCompared) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;  // empty: left alone
  };
  const Case cases[] = {
      {"same", {}},
      {"written, its time put back", [](const fs::path& file) {
         struct stat before {};
         ::stat(file.c_str(), &before);
         write(file, "Inhalt ANDERS\n");  // the same size
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ::utimensat(AT_FDCWD, file.c_str(), times, 0);
       }},
      {"longer", [](const fs::path& file) { std::ofstream(file, std::ios::app) << "mehr"; }},
      {"touched", [](const fs::path& file) {
         fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
       }},
      {"removed", [](const fs::path& file) { fs::remove(file); }},
      {"also same", {}},
  };
  for (const auto& c : cases) write(data() / c.name, "Inhalt gleich\n");
  backup();
  std::vector<std::string> unchanged;
  for (const auto& c : cases) {
    if (c.change)
      c.change(data() / c.name);
    else
      unchanged.push_back(c.name);
  }
  const DrillResult result = drill(record());
  ASSERT_EQ(result.result, Result::passed) << result.cause << "\n" << joined(result.lines);
  std::vector<std::string> compared = result.compared;
  std::sort(compared.begin(), compared.end());
  EXPECT_EQ(compared, under_data(unchanged));

  // Nothing left unchanged: nothing to compare, and that is no failure.
  for (const auto& name : unchanged) fs::remove(data() / name);
  EXPECT_EQ(drill(record()).result, Result::nothing);
}

// A pack of the data damaged (bytes overwritten): a check of the structure finds nothing, one
// that reads the data does, and the drill names the file stored in it. Then the pack missing.
TEST_F(CheckAndDrill, DamagedPackFailsTheDrillForItsFileAndTheCheckThatReadsIt) {
  std::string random(300'000, '\0');
  std::mt19937 bytes(30);
  for (char& c : random) c = static_cast<char>(bytes());
  write(data() / "gross.bin", random);
  backup();
  // The largest pack so far holds gross.bin's data (trees go into packs of their own).
  fs::path pack;
  for (const auto& entry : fs::recursive_directory_iterator(m_dir / "repo" / "data"))
    if (entry.is_regular_file() && (pack.empty() || entry.file_size() > fs::file_size(pack)))
      pack = entry.path();
  ASSERT_GT(fs::file_size(pack), 290'000u);
  write(data() / "klein.txt", "klein\n");
  backup();
  fs::permissions(pack, fs::perms::owner_write, fs::perm_options::add);
  {
    std::fstream file(pack, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(150'000);
    file.write("\xff\xff\xff\xff", 4);
  }

  EXPECT_EQ(check(record(), std::nullopt).status, 0);
  const CareCall read = check(record(), Subset{1, 1});
  EXPECT_EQ(read.status, 1);
  EXPECT_NE(joined(read.lines).find("Pack ID does not match"), std::string::npos)
      << joined(read.lines);

  const DrillResult result = drill(record());
  ASSERT_EQ(result.result, Result::failed);
  ASSERT_EQ(result.files.size(), 1u) << joined(result.files);
  EXPECT_EQ(result.files[0].rfind((data() / "gross.bin").string() + " nicht wiederhergestellt", 0), 0u)
      << result.files[0];
  EXPECT_NE(joined(result.lines).find("ciphertext verification failed"), std::string::npos)
      << joined(result.lines);
  EXPECT_EQ(result.compared, under_data({"klein.txt"}));
  EXPECT_NE(result.cause.find("1 von 2 Dateien stimmen nicht"), std::string::npos) << result.cause;

  fs::remove(pack);
  const CareCall missing = check(record(), std::nullopt);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(joined(missing.lines).find("does not exist"), std::string::npos) << joined(missing.lines);
}

TEST_F(CheckAndDrill, WrongPasswordOrNoSnapshotOfThisHostFails) {
  write(data() / "a.txt", "eins\n");
  backup("anderswo");
  struct Case {
    const char* name;
    Json record;
    const char* says;  // in the cause or restic's lines
  };
  const Case cases[] = {
      {"wrong password", record("falsch"), "Fatal: wrong password or no key found"},
      {"another host's snapshots only", record(), "kein Snapshot dieses Rechners (hier) mit den Pfaden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DrillResult result = drill(c.record);
    EXPECT_EQ(result.result, Result::failed);
    EXPECT_NE((result.cause + "\n" + joined(result.lines)).find(c.says), std::string::npos)
        << result.cause << "\n" << joined(result.lines);
    EXPECT_EQ(joined(result.lines).find("falsch"), std::string::npos);
  }
  const CareCall call = check(record("falsch"), std::nullopt);
  EXPECT_EQ(call.status, 1);
  EXPECT_FALSE(call.lock_refused());
  EXPECT_NE(joined(call.lines).find("Fatal: wrong password or no key found"), std::string::npos);
}

// restic's key passwd holds the exclusive lock while it waits for the new password on its
// standard input, here a pipe that stays open until the test closes it.
TEST_F(CheckAndDrill, ExclusiveLockOfAnotherProcessRefusesCheckAndDrill) {
  write(data() / "a.txt", "eins\n");
  backup();
  const fs::path fifo = m_dir / "eingabe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A reader first, so that the writer opens at once, and the child's open (while the spawn
  // waits for it) finds a writer.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  const int writer = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(reader, 0);
  ASSERT_GE(writer, 0);
  ::setenv("RESTIC_PASSWORD", PASSWORD.c_str(), 1);
  const pid_t holder = test_support::spawn({"/usr/bin/restic", "-r", repo(), "key", "passwd"},
                                           m_dir / "holder.log", fifo);
  ::unsetenv("RESTIC_PASSWORD");
  ::close(reader);
  const auto locked = [&] {
    std::error_code error;
    for (const auto& lock : fs::directory_iterator(m_dir / "repo" / "locks", error))
      if (lock.path().filename().string().size() == 64) return true;
    return false;
  };
  for (int i = 0; i < 3000 && !locked(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(locked()) << test_support::read_file(m_dir / "holder.log");

  EXPECT_EQ(drill(record()).result, Result::locked);
  EXPECT_TRUE(check(record(), std::nullopt).lock_refused());

  ::close(writer);  // restic reads no password and ends
  ::kill(holder, SIGTERM);
  ::waitpid(holder, nullptr, 0);
}

}  // namespace
}  // namespace app
