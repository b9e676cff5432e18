// tests/app/update_check_test.cpp: the update check against a signed repository served over
// loopback: directories, trusted root, changes, progress and the installer's arguments.
#include "app/update_check.h"

#include "app/update/bad_version.h"
#include "app/update/update_attempt.h"
#include "app/update/update_road.h"
#include "logging/logging.h"
#include "lockfile/lockfile.h"

#include "scenario.h"
#include "support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <sys/inotify.h>
#include <unistd.h>

namespace app {
namespace {

using tuf_test::Json;
using ::testing::HasSubstr;
using test_support::LogCapture;

// Runs the update check from start to finish against a signed repository on loopback, and tests
// the progress output and the back-off rules on their own. Check is the shared fixture: its
// settings point at a scratch installation and the scenario's server, release() publishes a
// version, and run() performs a check whose installer merely notes its arguments in calls. Tests
// judge a run by those calls, the log, standard output and the files left in the cache. The cache
// lasts as long as its Check, so a second run meets the records that the first one left.
TEST(ProgressHook, WritesThePercentageWithOneDecimal) {
  struct Case {
    std::uint64_t done, expected;
    std::string out;
  };
  // The line break depends on the byte counts, not on the printed figure: 1999 of 2000 is 99.95
  // and rounds to 100.0%, but the line stays open. More bytes than expected are neither capped nor
  // an error, and an expected size of 0 prints nothing, as there is no percentage to work out.
  const Case cases[] = {
      {512, 1024, "\r50.0%"},     {1024, 1024, "\r100.0%\n"}, {1999, 2000, "\r100.0%"},
      {1100, 1000, "\r110.0%\n"}, {0, 10, "\r0.0%"},          {5, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.done) + " of " + std::to_string(c.expected));
    ::testing::internal::CaptureStdout();
    progress_hook(c.done, c.expected);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out);
  }
}

// One call of the installer. main_present is looked up during the call, since a look afterwards
// would not prove that the unpacked program was there when the installer needed it.
struct Call {
  std::filesystem::path src_dir, dst_dir;
  bool purge;
  bool exclude_given;
  std::string options;
  bool main_present;
};

// Must stay in place while a context from it is in use: the installer callback holds this, and the
// context holds the address of road.
struct Check {
  tuf_test::Scenario s;
  Settings settings;
  std::vector<Call> calls;
  UpdateRoad road;

  Check() {
    // Only a path at this point. Nothing creates the directory, so the first test can prove that
    // the check does.
    const auto install = s.scratch.path() / "bin" / "Quillhold";
    settings.ON_LINUX = true;
    settings.INSTALL_DIR = install;
    settings.UPDATE_CACHE_DIR = install / "update_cache";
    settings.METADATA_DIR = settings.UPDATE_CACHE_DIR / "metadata";
    settings.TARGET_DIR = settings.UPDATE_CACHE_DIR / "targets";
    settings.UPDATE_HOST = "127.0.0.1";
    settings.METADATA_BASE_URL = s.server->url() + "metadata/";
    settings.TARGET_BASE_URL = s.server->url() + "targets/";
    // The installation trusts version 1 of the repository's root, so a newer root has to be
    // reached from there.
    settings.TRUSTED_ROOT_SRC = s.repo.metadata_dir() / "1.root.json";
    settings.TRUSTED_ROOT_DST = settings.METADATA_DIR / "root.json";
  }
  // The time point is fixed when the context is built, 60 seconds ahead, so a test that reuses one
  // context for several runs does not get a fresh minute for each. The false says that this is not
  // a check at start-up.
  UpdateContext context() {
    return {settings,
            [this](const install::Request& request) {
              calls.push_back({request.source, request.destination, request.purge,
                               request.keep.has_value(), request.options.dump(),
                               std::filesystem::exists(request.source / "main")});
            },
            std::chrono::steady_clock::now() + std::chrono::seconds(60),
            false,
            &road};
  }
  // The release's main: a stand-in for the new executable that answers --self-test as a
  // sound new version does, from the service's working directory.
  static std::string passing_main(const std::string& version) {
    // Exits with 9 unless --self-test is the whole argument list and the working directory is the
    // one the test runs in. canonical and pwd -P both resolve symbolic links, so the paths agree
    // even when the directory was reached through one. For 6.1 it then prints the line Quillhold
    // 6.1.
    return "#!/bin/sh\n[ \"$*\" = --self-test ] && [ \"$(/bin/pwd -P)\" = '" +
           std::filesystem::canonical(std::filesystem::current_path()).string() +
           "' ] || exit 9\necho 'Quillhold " + version + "'\n";
  }
  // Publishes a version whose archive holds nothing but main. The metadata is raised from targets
  // through snapshot to timestamp, because each of the latter two describes the one before it.
  // Calling it again with the same version replaces that release, which the self-test retry below
  // relies on.
  void release(const std::string& version, const Json& custom,
               std::optional<std::string> main = std::nullopt) {
    const auto tree = s.scratch.path() / "tree";
    std::filesystem::create_directories(tree);
    // The tree is shared by later calls on the same Check, so the old script has to be overwritten
    // and not added to.
    std::ofstream(tree / "main", std::ios::trunc) << main.value_or(passing_main(version));
    // tar stores the mode, so the unpacked main can be executed; without these bits the self-test
    // could not start it.
    std::filesystem::permissions(tree / "main", std::filesystem::perms(0755));
    const auto archive = s.scratch.path() / "release.tar.gz";
    tuf_test::run_shell("tar -czf " + archive.string() + " -C " + tree.string() + " main");
    std::ifstream in(archive, std::ios::binary);
    s.repo.add_target("Quillhold-" + version + ".tar.gz",
                      std::string(std::istreambuf_iterator<char>(in), {}), "targets", custom);
    s.repo.bump("targets");
    s.repo.bump("snapshot");
    s.repo.bump("timestamp");
    s.repo.publish();
  }
  // Runs one check; returns standard output.
  std::string run() {
    ::testing::internal::CaptureStdout();
    // googletest permits one capture of standard output at a time. The capture has to end on the
    // failing path as well, or the next one would abort the test program.
    try {
      search_for_update(context());
    } catch (...) {
      ::testing::internal::GetCapturedStdout();
      throw;
    }
    return ::testing::internal::GetCapturedStdout();
  }
};

TEST(UpdateCheck, FirstCheckMakesTheCacheAndCopiesTheRootOnce) {
  Check check;
  LogCapture log;
  EXPECT_EQ(check.run(), "");
  EXPECT_TRUE(std::filesystem::is_directory(check.settings.INSTALL_DIR));
  EXPECT_TRUE(std::filesystem::is_directory(check.settings.TARGET_DIR));
  EXPECT_TRUE(std::filesystem::is_regular_file(check.settings.TRUSTED_ROOT_DST));
  EXPECT_EQ(check.run(), "");
  std::string text = log.text();
  // The first and the last occurrence coincide, so the record appears at most once in the two
  // runs; the check after it rules out that it is missing altogether.
  EXPECT_EQ(text.find("info Trusted root metadata copied to cache."),
            text.rfind("info Trusted root metadata copied to cache."));
  EXPECT_THAT(text, HasSubstr("info Trusted root metadata copied to cache.\n"));
  EXPECT_TRUE(check.calls.empty());
  EXPECT_TRUE(std::filesystem::is_empty(check.settings.TARGET_DIR));
}

TEST(UpdateCheck, PrintsTheChangesAndHandsTheReleaseToTheInstaller) {
  struct Case {
    std::string name;
    Json custom;
    std::string changes;
  };
  // Custom metadata that has content but no usable list of changes still prints the heading. Empty
  // or absent metadata prints no heading at all. Control characters from the server are shown as
  // escapes, so they cannot reach the terminal.
  const std::vector<Case> cases = {
      {"two changes", {{"changes", {"Neue Mail", "Schnellere Prüfung"}}},
       "changes in this update:\n\t- Neue Mail\n\t- Schnellere Prüfung\n"},
      {"a change with control characters", {{"changes", {"Neu\n\x1b[31mrot"}}},
       "changes in this update:\n\t- Neu\\n\\x1b[31mrot\n"},
      {"no changes key", {{"notes", "x"}}, "changes in this update:\n"},
      {"changes not a list", {{"changes", "one text"}}, "changes in this update:\n"},
      {"empty custom metadata", Json::object(), ""},
      {"no custom metadata", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Check check;
    check.release("6.1", c.custom);
    const std::string out = check.run();
    // Changes and download progress share standard output, so the start is compared with the one
    // and the end with the other.
    EXPECT_EQ(out.substr(0, c.changes.size()), c.changes);
    EXPECT_THAT(out, ::testing::EndsWith("\r100.0%\n"));
    ASSERT_EQ(check.calls.size(), 1u);
    const Call& call = check.calls[0];
    EXPECT_EQ(call.src_dir, check.settings.TARGET_DIR / "Quillhold-6.1");
    EXPECT_EQ(call.dst_dir, check.settings.INSTALL_DIR);
    EXPECT_FALSE(call.purge);
    EXPECT_FALSE(call.exclude_given);
    EXPECT_EQ(call.options, R"({"log_file_name":"install.log"})");
    EXPECT_TRUE(call.main_present);
  }
}

// The check knows the update road only through its policy: what the policy holds back is
// not fetched, what it finds not due is not installed, and the installer runs only when the
// policy's install calls it, with the unpacked tree; without a policy a version found is
// installed as it is.
TEST(UpdateCheck, ThePolicyDecidesWhatIsFetchedAndInstalled) {
  // Answers from three flags and notes the calls in seen, so that a case fixes both the outcome
  // and the order of the steps.
  struct Policy : UpdatePolicy {
    bool held_back = false, due = true, installs = true;
    std::vector<std::string> seen;
    void tidy(const Settings&) override { seen.push_back("tidy"); }
    std::unique_ptr<Offer> offer(const Settings&, const std::string& version) override {
      seen.push_back("offer " + version);
      // A local class has no access to the enclosing object's this, so the policy is passed in by
      // reference. It lives on the test's stack and outlasts the offers made from it.
      struct Answer : Offer {
        Policy& p;
        explicit Answer(Policy& p) : p(p) {}
        // Leaves no entry in seen, which is why the list of the held-back case ends at the offer.
        bool held_back() override { return p.held_back; }
        bool due(bool at_startup) override {
          p.seen.push_back(at_startup ? "due at start-up" : "due");
          return p.due;
        }
        void install(const std::filesystem::path& tree,
                     const std::function<void()>& install) override {
          p.seen.push_back("install " + tree.filename().string());
          if (p.installs) install();
        }
      };
      return std::make_unique<Answer>(*this);
    }
  };
  struct Case {
    std::string name;
    bool policy, held_back, due, installs;
    std::vector<std::string> seen;
    bool fetched, installed;
  };
  // The due question comes before the download, so an offer that is not due leaves no tree. A
  // refusal inside install comes after it: the tree is there, but the installer was not called.
  const std::vector<Case> cases = {
      {"no policy", false, false, true, true, {}, true, true},
      {"installed", true, false, true, true,
       {"tidy", "offer 6.1", "due", "install Quillhold-6.1"}, true, true},
      {"held back", true, true, true, true, {"tidy", "offer 6.1"}, false, false},
      {"not due", true, false, false, true, {"tidy", "offer 6.1", "due"}, false, false},
      {"refused at install", true, false, true, false,
       {"tidy", "offer 6.1", "due", "install Quillhold-6.1"}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Check check;
    check.release("6.1", {{"changes", {"x"}}});
    Policy policy;
    policy.held_back = c.held_back;
    policy.due = c.due;
    policy.installs = c.installs;
    auto context = check.context();
    context.policy = c.policy ? &policy : nullptr;
    LogCapture log;
    ::testing::internal::CaptureStdout();
    search_for_update(context);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(policy.seen, c.seen);
    EXPECT_EQ(std::filesystem::exists(check.settings.TARGET_DIR / "Quillhold-6.1"), c.fetched);
    EXPECT_EQ(check.calls.size(), c.installed ? 1u : 0u);
    // A version that is found but not yet due is still announced; one that is held back is not.
    EXPECT_EQ(log.text().find("Neue Version 6.1 gefunden") != std::string::npos, !c.held_back);
  }
}

TEST(UpdateCheck, FailuresStopTheCheckAtTheirStep) {
  struct Case {
    std::string name;
    std::function<void(Check&)> change;
    std::string error;
    bool root_copied;
  };
  // The rows also prove the order of the steps. The directories exist after every failure, and the
  // root has been copied in all but the first row, so the copy comes before the addresses are
  // settled and before the server is contacted.
  const std::vector<Case> cases = {
      {"no trusted root to copy",
       [](Check& c) { c.settings.TRUSTED_ROOT_SRC = c.s.scratch.path() / "missing.json"; },
       "missing.json", false},
      {"no update host",
       [](Check& c) {
         c.settings.UPDATE_HOST.clear();
         c.settings.METADATA_BASE_URL.reset();
         c.settings.TARGET_BASE_URL.reset();
       },
       "Kein Update-Server eingestellt", true},
      {"macOS has no addresses",
       [](Check& c) {
         c.settings.ON_LINUX = false;
         c.settings.ON_MAC = true;
         c.settings.METADATA_BASE_URL.reset();
         c.settings.TARGET_BASE_URL.reset();
       },
       "keine Update-Adressen", true},
      {"server down",
       [](Check& c) {
         c.settings.METADATA_BASE_URL = "https://127.0.0.1:1/quillhold/linux/metadata/";
       },
       "could not be refreshed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Check check;
    c.change(check);
    LogCapture log;
    try {
      check.run();
      ADD_FAILURE() << "no failure";
    } catch (const std::exception& error) {
      std::string all = logging::trace(error);
      EXPECT_THAT(all, HasSubstr(c.error));
    }
    EXPECT_TRUE(std::filesystem::is_directory(check.settings.TARGET_DIR));
    EXPECT_EQ(std::filesystem::exists(check.settings.TRUSTED_ROOT_DST), c.root_copied);
    EXPECT_EQ(log.text().find("Trusted root") != std::string::npos, c.root_copied);
  }
}

// The metadata's errors quote the server's text. A line break and terminal escapes in it
// (here in "_type", "expires", "spec_version", a role or a key name) must not make a forged
// record of their own in the log, nor reach standard error and the journal raw.
TEST(UpdateCheck, ServerTextInAFailureStaysInItsRecordEscaped) {
  // Holds real control bytes: a line break, an escape sequence and a bell. The string after it is
  // the same text as the log has to show it, with backslashes in their place.
  const std::string forged =
      "\n2026-01-01 00:00:00,000 INFO [quillhold] Update installiert\x1b[2J\x07";
  const std::string shown =
      "\\n2026-01-01 00:00:00,000 INFO [quillhold] Update installiert\\x1b[2J\\x07";
  struct Case {
    std::string name;
    std::function<void(tuf_test::RepoBuilder&)> change;
  };
  // The returned function outlives this call, so it copies key and before. It may refer to forged,
  // which lives until the end of the test.
  const auto timestamp = [&](const char* key, std::string before) {
    return [&forged, key, before](tuf_test::RepoBuilder& repo) {
      repo.signed_of("timestamp")[key] = before + forged;
      repo.publish();
    };
  };
  // Here the text sits in the name of a JSON member and not in a value. The root version is raised
  // so that the check has a next root to read.
  const auto next_root = [&](const char* key, Json value) {
    return [&forged, key, value](tuf_test::RepoBuilder& repo) {
      repo.signed_of("root")[key]["x" + forged] = value;
      repo.bump("root");
      repo.publish_root();
    };
  };
  const std::vector<Case> cases = {
      {"_type", timestamp("_type", "timestamp")},
      {"expires", timestamp("expires", "2099-01-01T00:00:00Z")},
      {"spec_version", timestamp("spec_version", "1.0")},
      {"role name in the next root", next_root("roles", 1)},
      {"key name in the next root", next_root("keys", "no key")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Check check;
    c.change(check.s.repo);
    const auto file = check.s.scratch.path() / "backup.log";
    // A real log file, because the test is about the bytes that are finally written.
    logging::add_file(file);
    try {
      check.run();
      ADD_FAILURE() << "no failure";
    } catch (const std::exception&) {
      // Has to be called inside the handler, as std::current_exception is null once the handler
      // has ended.
      logging::error_with_trace(logging::service(), "Update fehlgeschlagen", std::current_exception());
    }
    logging::close();
    std::ifstream in(file, std::ios::binary);
    const std::string log(std::istreambuf_iterator<char>(in), {});
    EXPECT_THAT(log, HasSubstr(shown));
    // A forged record would need a real line break before its date. The escaped form has a
    // backslash and an n there and does not match.
    EXPECT_EQ(log.find("\n2026-01-01"), std::string::npos) << "a record of its own:\n" << log;
    EXPECT_EQ(log.find_first_of("\x1b\x07"), std::string::npos) << log;
  }
}

TEST(UpdateCheck, ACheckUnderWayElsewhereMakesThisOneSkip) {
  Check check;
  check.release("6.1", {{"changes", {"x"}}});
  // The check has not run yet, so the directory for the lock file has to be made by hand.
  std::filesystem::create_directories(check.settings.UPDATE_CACHE_DIR);
  auto other = lockfile::Lock::try_acquire(check.settings.UPDATE_CACHE_DIR / "update.lock");
  ASSERT_TRUE(other);
  LogCapture log;
  EXPECT_EQ(check.run(), "");
  EXPECT_THAT(log.text(), HasSubstr("debug Eine andere Update-Prüfung läuft gerade"));
  EXPECT_TRUE(check.calls.empty());
  // With the lock taken elsewhere the check gives up before it copies the root, so the lock guards
  // that step too.
  EXPECT_FALSE(std::filesystem::exists(check.settings.TRUSTED_ROOT_DST));
}

// The names of the files created in a directory while the object lives (inotify).
class CreatedFiles {
 public:
  // Non-blocking, so that the read in names() fails once the queue is empty instead of waiting for
  // another event.
  explicit CreatedFiles(const std::filesystem::path& dir)
      : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (m_fd < 0 || ::inotify_add_watch(m_fd, dir.c_str(), IN_CREATE) < 0)
      throw std::runtime_error(dir.string() + ": cannot watch");
  }
  // Two objects with the same descriptor would close it twice.
  CreatedFiles(const CreatedFiles&) = delete;
  CreatedFiles& operator=(const CreatedFiles&) = delete;
  ~CreatedFiles() { ::close(m_fd); }
  // Reading empties the queue, so a second call would return only names created since the first.
  std::vector<std::string> names() const {
    std::vector<std::string> names;
    // The events are read in place through a cast pointer, so the buffer needs their alignment.
    alignas(inotify_event) char buffer[1 << 16];
    for (ssize_t got; (got = ::read(m_fd, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if (event->len > 0) names.emplace_back(event->name);
        // Events vary in size: len covers the name and its padding with null bytes, so the next
        // event starts after the header plus len.
        at += sizeof(inotify_event) + event->len;
      }
    }
    return names;
  }

 private:
  int m_fd;
};

// Downloads are written in the update cache, where the next check removes what one killed
// midway left behind, with or without a release to download.
TEST(UpdateCheck, DownloadsInTheCacheAndRemovesWhatAKilledDownloadLeft) {
  for (const bool release : {false, true}) {
    SCOPED_TRACE(release ? "a release to download" : "nothing to download");
    Check check;
    if (release) check.release("6.1", Json::object());
    const auto& cache = check.settings.UPDATE_CACHE_DIR;
    std::filesystem::create_directories(cache);
    // Carries the prefix that downloads use. notes.txt beside it must survive, which shows that
    // the clean-up goes by name and does not empty the cache.
    std::ofstream(cache / "quillhold-tuf-k1ll3d") << "half a download";
    std::ofstream(cache / "notes.txt") << "not a download";
    // Starts after both files are written, so they are not among the names, and after the
    // directory exists, as inotify can watch only an existing path.
    CreatedFiles created(cache);
    check.run();
    EXPECT_EQ(check.calls.size(), release ? 1u : 0u);
    EXPECT_FALSE(std::filesystem::exists(cache / "quillhold-tuf-k1ll3d"));
    EXPECT_TRUE(std::filesystem::exists(cache / "notes.txt"));
    if (release) {
      // The download is gone by the end of the check, so only the watch can prove that it was
      // written in this directory.
      EXPECT_THAT(created.names(), ::testing::Contains(::testing::StartsWith("quillhold-tuf-")));
    }
    for (const auto& entry : std::filesystem::directory_iterator(cache))
      EXPECT_THAT(entry.path().filename().string(),
                  ::testing::Not(::testing::StartsWith("quillhold-tuf-")));
  }
}

TEST(UpdateAttempt, TheBackOffDoublesFromOneCheckIntervalToADay) {
  // 45 minutes doubled for each attempt after the first: the sixth gives 45 times 32, exactly the
  // 1440 minutes of the cap. A count of 0 is treated like 1, and the huge count shows that the
  // doubling must stop at the cap and not overflow.
  const std::pair<long long, long long> cases[] = {
      {0, 45},  {1, 45},    {2, 90},    {3, 180},          {4, 360},
      {5, 720}, {6, 1440}, {7, 1440}, {1LL << 62, 1440},
  };
  for (const auto& [count, minutes] : cases)
    EXPECT_EQ(attempt_backoff(count).count(), minutes) << count << " attempts";
}

TEST(UpdateAttempt, AVersionOfferedAgainWaitsAfterItsAttempt) {
  using D = AttemptDecision;
  struct Case {
    std::string name;
    std::optional<std::string> attempted;  // none: no record
    long long count, minutes_ago;
    bool at_startup;
    D decision;
  };
  // A start within 45 minutes of an attempt means that the update did not take effect, whatever
  // the count. Later starts and scheduled checks follow the back-off: 60 minutes after the second
  // attempt is still short of 90, so the answer is wait. An attempt dated in the future does not
  // block, or a corrected clock could hold an update back for long.
  const std::vector<Case> cases = {
      {"nothing recorded", std::nullopt, 0, 0, true, D::install},
      {"another version just before", "6.0.1", 1, 0, true, D::install},
      {"start just after the attempt", "6.1", 1, 0, true, D::not_taken},
      {"start 44 min after", "6.1", 1, 44, true, D::not_taken},
      {"start 45 min after", "6.1", 1, 45, true, D::install},
      {"start 60 min after the 2nd", "6.1", 2, 60, true, D::wait},
      {"start 10 min after the 6th", "6.1", 6, 10, true, D::not_taken},
      {"scheduled just after", "6.1", 1, 0, false, D::wait},
      {"scheduled 45 min after", "6.1", 1, 45, false, D::install},
      {"scheduled 89 min after the 2nd", "6.1", 2, 89, false, D::wait},
      {"scheduled 90 min after the 2nd", "6.1", 2, 90, false, D::install},
      {"scheduled 23 h after the 9th", "6.1", 9, 23 * 60, false, D::wait},
      {"scheduled a day after the 9th", "6.1", 9, 24 * 60, false, D::install},
      {"clock set back", "6.1", 3, -5, true, D::install},
  };
  // A fixed moment, so the limits at 44 and 45 minutes do not depend on how fast the test runs.
  const auto now = std::chrono::system_clock::time_point(std::chrono::hours(500000));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<UpdateAttempt> last;
    if (c.attempted)
      last = UpdateAttempt{*c.attempted, now - std::chrono::minutes(c.minutes_ago), c.count};
    EXPECT_EQ(decide_attempt(last, "6.1", c.at_startup, now), c.decision);
  }
}

TEST(UpdateCheck, AVersionHandedOverBeforeIsNotInstalledAgainAtOnce) {
  struct Case {
    std::string name;
    std::string record;  // attempt.json; empty: none
    bool at_startup;
    bool installs;
    long long count_after;
    std::string log;
  };
  const auto ago = [](int minutes) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                              (std::chrono::system_clock::now() - std::chrono::minutes(minutes))
                                  .time_since_epoch())
                              .count());
  };
  const auto record = [](const std::string& version, const std::string& at, int count) {
    return R"({"version":")" + version + R"(","attempted_at":)" + at + R"(,"count":)" +
           std::to_string(count) + "}";
  };
  // The count goes up only when the installer is called again, so the two refused rows keep 1 and
  // the row after the back-off reaches 2. A record of another version starts over at 1, even from
  // 3. An unreadable record is logged and then treated as none, so it cannot block updates.
  const std::vector<Case> cases = {
      {"first attempt", "", true, true, 1, ""},
      {"restarted by the script", record("6.1", ago(1), 1), true, false, 1,
       "error Update auf 6.1 nicht übernommen\n"},
      {"first scheduled check after that", record("6.1", ago(1), 1), false, false, 1,
       "info Update auf 6.1: 1 Versuch(e) nicht übernommen"},
      {"scheduled check after the back-off", record("6.1", ago(50), 1), false, true, 2, ""},
      {"another version before", record("6.0.1", ago(1), 3), true, true, 1, ""},
      {"unreadable record", "{", true, true, 1, "error Der letzte Update-Versuch ist unbekannt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Check check;
    check.release("6.1", {{"changes", {"x"}}});
    const auto file = check.settings.UPDATE_CACHE_DIR / "attempt.json";
    if (!c.record.empty()) {
      std::filesystem::create_directories(check.settings.UPDATE_CACHE_DIR);
      std::ofstream(file) << c.record;
    }
    LogCapture log;
    const auto before = std::chrono::system_clock::now();
    ::testing::internal::CaptureStdout();
    // Built by hand because context() fixes the start-up flag to false.
    search_for_update({check.settings, check.context().installer,
                       std::chrono::steady_clock::now() + std::chrono::seconds(60), c.at_startup,
                       &check.road});
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(check.calls.size(), c.installs ? 1u : 0u);
    // The changes are printed only for an attempt that goes ahead, and then they come first.
    EXPECT_EQ(out.find("changes in this update:") == 0, c.installs);
    EXPECT_THAT(log.text(), HasSubstr(c.log));
    const auto after = read_attempt(file);
    // Moves on to the next case instead of ending the test, and keeps the lines below from reading
    // an empty optional.
    if (!after) {
      ADD_FAILURE() << "no attempt recorded";
      continue;
    }
    EXPECT_EQ(after->version, "6.1");
    EXPECT_EQ(after->count, c.count_after);
    if (c.installs) {
      // The record keeps whole seconds: an attempt at 10.7 s reads back as 10, which would lie
      // before an unrounded start time.
      EXPECT_GE(after->at, std::chrono::floor<std::chrono::seconds>(before));
      EXPECT_LE(after->at, std::chrono::system_clock::now());
    }
  }
}

// A self-test that fails once (a configuration in the middle of an edit, a machine under
// load) does not mark the release bad for good: it is checked again once the configuration
// has changed, and otherwise a day later.
TEST(UpdateCheck, AVersionThatFailedItsSelfTestIsCheckedAgainAfterAConfigurationChangeOrADay) {
  Check check;
  const auto config = check.s.scratch.path() / "config.json";
  // Cut off in the middle of the list, like a file being edited; the closing brackets are added
  // further down. The release's script ignores this file, so what changes between the runs is only
  // its digest.
  std::ofstream(config) << R"({"LOG_LEVEL": "INFO", "REPOSITORIES": [)";
  // A version that is still broken fails each check it gets; one that passes is installed.
  check.release("6.1", {{"changes", {"x"}}}, "#!/bin/sh\nexit 3\n");
  check.road.config_file = config;
  auto context = check.context();
  const auto bad_file = check.settings.UPDATE_CACHE_DIR / BAD_VERSION_FILE_NAME;
  auto run = [&] {
    LogCapture log;
    ::testing::internal::CaptureStdout();
    search_for_update(context);
    ::testing::internal::GetCapturedStdout();
    return log.text();
  };
  EXPECT_THAT(run(), HasSubstr("error Update auf 6.1 verworfen: mit Status 3 beendet"));
  EXPECT_THAT(run(), HasSubstr("debug Update auf 6.1 wird nicht versucht"));
  // The edit is finished: checked again, and still failing, held back again.
  std::ofstream(config, std::ios::app) << "]}";
  EXPECT_THAT(run(), HasSubstr("error Update auf 6.1 verworfen: mit Status 3 beendet"));
  EXPECT_THAT(run(), HasSubstr("debug Update auf 6.1 wird nicht versucht"));
  // A day later the same configuration gives it another check, which it passes now.
  auto bad = read_bad_version(bad_file);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->kind, BadKind::failed_check);
  // Moves just the time back by the retry period. Kind and digest have to be passed on, since
  // leaving out the kind would turn the record into a taken_back one that no delay lifts.
  record_bad_version(bad_file, bad->version, bad->reason,
                     std::chrono::system_clock::now() - FAILED_CHECK_RETRY, bad->kind,
                     bad->config_digest);
  check.release("6.1", {{"changes", {"x"}}}, Check::passing_main("6.1"));
  EXPECT_THAT(run(), HasSubstr("info Version 6.1 wird installiert."));
  ASSERT_EQ(check.calls.size(), 1u);
  // A version taken back after its probation stays bad, whatever changes.
  check.calls.clear();
  // Leaves out the kind, so this is a version taken back. It is two retry periods old and the
  // configuration changes next, either of which would release a failed check.
  record_bad_version(bad_file, "6.1", "startete 3-mal in der Probezeit",
                     std::chrono::system_clock::now() - 2 * FAILED_CHECK_RETRY);
  std::ofstream(config, std::ios::app) << " ";
  EXPECT_THAT(run(), HasSubstr("debug Update auf 6.1 wird nicht versucht"));
  EXPECT_TRUE(check.calls.empty());
}

// A new version whose executable fails its self-test is not handed to the installer: an
// ERROR and an alert say why, it is remembered as bad, its files leave the cache, and the
// next check does not try it again, while a newer version is tried (and installed) as usual.
TEST(UpdateCheck, ANewVersionThatFailsItsSelfTestIsRejectedUntilANewerOneAppears) {
  struct Case {
    std::string name;
    std::string main;  // the release's program file
    std::string reason;
  };
  // A correct version line does not help a program that then hangs or exits with an error. exec
  // replaces the shell, so the process to be ended is sleep or yes itself and not a child of it. A
  // version on a line of its own, without the name, does not count, and the last row is plain text
  // with the execute bit set, which the system cannot run.
  const std::vector<Case> cases = {
      {"exits non-zero", "#!/bin/sh\necho 'Quillhold 6.1'\nexit 3\n", "mit Status 3 beendet"},
      {"crashes", "#!/bin/sh\nkill -SEGV $$\n", "durch Signal 11 beendet"},
      {"hangs", "#!/bin/sh\necho 'Quillhold 6.1'\nexec sleep 600\n", "nach 0.5 s nicht beendet"},
      {"writes without end", "#!/bin/sh\necho 'Quillhold 6.1'\nexec yes\n",
       "nach 0.5 s nicht beendet"},
      {"names another version", "#!/bin/sh\necho 'Quillhold 6.0'\n",
       "nennt Version 6.0 statt 6.1"},
      {"names none", "#!/bin/sh\necho 'Quillhold'\necho '6.1'\n", "nennt keine Version"},
      {"is no program", "main 6.1\n", "kann nicht gestartet werden: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Check check;
    check.release("6.1", {{"changes", {"x"}}}, c.main);
    std::vector<std::pair<std::string, std::string>> alerts;
    check.road.alert = [&](const std::string& subject, const std::string& body) {
      alerts.emplace_back(subject, body);
    };
    // Short enough for the two rows that never end; the log gives it as 0.5 s.
    check.road.self_test_timeout = std::chrono::milliseconds(500);
    auto context = check.context();
    // Both runs use one Check: the first rejects the version and records it, the second meets that
    // record. Hence a single alert is expected after both.
    for (int run = 0; run < 2; ++run) {
      LogCapture log;
      ::testing::internal::CaptureStdout();
      search_for_update(context);
      ::testing::internal::GetCapturedStdout();
      EXPECT_TRUE(check.calls.empty());
      if (run == 0) {
        EXPECT_THAT(log.text(), HasSubstr("error Update auf 6.1 verworfen: " + c.reason));
      } else {
        EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("verworfen: ")));
        EXPECT_THAT(log.text(), HasSubstr("debug Update auf 6.1 wird nicht versucht"));
      }
    }
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].first, "Update auf 6.1 verworfen");
    EXPECT_THAT(alerts[0].second, HasSubstr(c.reason));
    const auto bad = read_bad_version(check.settings.UPDATE_CACHE_DIR / BAD_VERSION_FILE_NAME);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->version, "6.1");
    EXPECT_THAT(bad->reason, HasSubstr(c.reason));
    // Neither the archive nor the unpacked tree may stay behind, so any entry is a failure.
    for (const auto& entry : std::filesystem::directory_iterator(check.settings.TARGET_DIR))
      ADD_FAILURE() << "left in the cache: " << entry.path();

    check.release("6.2", {{"changes", {"y"}}});
    search_for_update(context);
    ASSERT_EQ(check.calls.size(), 1u);
    EXPECT_EQ(check.calls[0].src_dir, check.settings.TARGET_DIR / "Quillhold-6.2");
  }
}

// What an administrator reads at INFO about an update that goes ahead.
TEST(UpdateCheck, TheInfoLogTellsOfTheNewVersionItsCheckAndItsInstallation) {
  Check check;
  check.release("6.1", {{"changes", {"x"}}});
  LogCapture log;
  check.run();
  ASSERT_EQ(check.calls.size(), 1u);
  const std::string text = log.text();
  // The trailing line break ties each text to the end of its record, and the positions are
  // compared below to prove the order: found, checked, installed.
  const auto found = text.find("info Neue Version 6.1 gefunden (laufende Version 6.0).\n");
  const auto checked = text.find("info Version 6.1 wird vor der Installation geprüft.\n");
  const auto installing = text.find("info Version 6.1 wird installiert.\n");
  ASSERT_NE(found, std::string::npos) << text;
  ASSERT_NE(checked, std::string::npos) << text;
  ASSERT_NE(installing, std::string::npos) << text;
  EXPECT_LT(found, checked);
  EXPECT_LT(checked, installing);
}

}  // namespace
}  // namespace app
