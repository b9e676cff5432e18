// Tests of the Linux installer: the purge, the options line, the script file, refused
// directory texts, and one real run of the script (its text: bash_script_test.cpp).
#include "install/install.h"

#include "install/bash_script.h"

#include "files/temp_file.h"
#include "process/process.h"
#include "support/file_text.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

namespace install {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;
using Lines = std::vector<std::string>;
using NamedOptions = update::NamedOptions;

// Fills the aggregate by position, so the order here has to follow the order of the fields in
// Request.
Request request(const fs::path& source, const fs::path& destination, bool purge,
                const std::optional<Paths>& keep, const NamedOptions& options) {
  return {source, destination, purge, keep, options};
}

using test_support::read_file;
using test_support::write_file;

// Lists one level, dot-files and directories included. The set sorts the names, since a directory
// iterator promises no order.
std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// A scratch directory with an install directory (main, stale.txt, keep/, .hidden) and a new
// version's directory (main, lib.txt, .dotfile), and hooks that record what they are asked.
class InstallerCases : public ::testing::Test {
 protected:
  // The blank in "inst dir" makes the tests go through a path that needs quoting in the script.
  // The sources are written without an execute bit, because a plain output stream sets none.
  void SetUp() override {
    // Also run again within a test, for a fresh start.
    for (const auto& entry : fs::directory_iterator(m_root.path())) fs::remove_all(entry.path());
    // Log records pile up in the fixture, so they are dropped here and each run is compared with
    // its own lines.
    m_log.capture.clear();
    dst = m_root / "inst dir";
    src = m_root / "update_cache" / "targets" / "Quillhold-6.1";
    fs::create_directories(dst / "keep");
    fs::create_directories(src);
    write_file(dst / "main", "old main");
    write_file(dst / "stale.txt", "from 6.0");
    write_file(dst / "keep" / "data", "keep me");
    write_file(dst / ".hidden", "");
    write_file(src / "main", "#!/bin/sh\n");
    write_file(src / "lib.txt", "6.1");
    write_file(src / ".dotfile", "");
    removed.clear();
    events.clear();
  }

  // Builds a System whose removals are real but whose start and end are just noted in `events`. As
  // nothing is started, the files of `src` are not copied, and as end_process returns,
  // linux_install comes back to the test. The lambdas hold `this`, so the System must not outlive
  // the fixture.
  System hooks() {
    System system;
    system.log = &m_log.logger;
    system.remove_path = [this](const fs::path& path) {
      removed.push_back(path);
      files::remove_path(path);
    };
    // Noted in the same list as the end, so that the order of the two can be checked.
    system.start_detached = [this](const fs::path& script, std::uint32_t) {
      events.push_back("start " + script.string());
    };
    system.end_process = [this] { events.push_back("end"); };
    return system;
  }

  Lines log_lines() { return m_log.capture.records(); }

  fs::path dst, src;
  Paths removed;
  Lines events;

 private:
  test_support::ScratchDir m_root{"quillhold-installer-"};
  test_support::CapturedLogger m_log{"%v"};
};

struct PurgeCase {
  const char* name;
  bool purge;
  std::optional<Lines> exclusions;  // "{dst}" stands for the install directory's text
  std::set<std::string> left;       // the install directory's entries afterwards
};

// The script's name is in each of the three sets because the installer writes it after the purge;
// even a purge that spares nothing leaves it behind. The sets stand above PURGE_CASES since that
// table copies them when it is initialised, and within one source file that runs from top to
// bottom.
const std::set<std::string> ALL = {".hidden", "keep", "main", "stale.txt", "update_and_restart.sh"};
const std::set<std::string> ONLY_KEEP = {"keep", "update_and_restart.sh"};
const std::set<std::string> NOTHING = {"update_and_restart.sh"};

// Exclusions are compared as paths, component by component: "{dst}//keep" and "{dst}/./keep/."
// name the entry "keep", while "{dst}/k*" and "{dst}/../inst dir/keep" are taken literally and
// match nothing.
const PurgeCase PURGE_CASES[] = {
    {"no purge keeps stale files", false, Lines{"{dst}/keep"}, ALL},
    {"purge without exclusions removes every entry", true, std::nullopt, NOTHING},
    {"an empty list of exclusions spares nothing", true, Lines{}, NOTHING},
    {"a bare entry name does not protect", true, Lines{"keep"}, NOTHING},
    {"the whole path protects", true, Lines{"{dst}/keep"}, ONLY_KEEP},
    {"repeated separators are disregarded", true, Lines{"{dst}//keep"}, ONLY_KEEP},
    {"single-dot components are disregarded", true, Lines{"{dst}/./keep/."}, ONLY_KEEP},
    {"a trailing separator is disregarded", true, Lines{"{dst}/keep/"}, ONLY_KEEP},
    {"case counts", true, Lines{"{dst}/KEEP"}, NOTHING},
    {"double-dot components are not resolved", true, Lines{"{dst}/../inst dir/keep"}, NOTHING},
    {"no patterns", true, Lines{"{dst}/k*"}, NOTHING},
    {"an exclusion of a dot-file", true, Lines{"{dst}/.hidden", "{dst}/keep"},
     {".hidden", "keep", "update_and_restart.sh"}},
};

TEST_F(InstallerCases, PurgeComparesWholePaths) {
  for (const auto& c : PURGE_CASES) {
    SCOPED_TRACE(c.name);
    // GoogleTest runs SetUp once per test, not once per row, so the fresh directories for each row
    // have to be asked for by hand.
    TearDown();
    SetUp();
    std::optional<Paths> exclusions;
    // An absent list and an empty one are different inputs: emplace() makes the empty list, and
    // without it the optional stays unset.
    if (c.exclusions) {
      exclusions.emplace();
      // Taken by value, because the placeholder is replaced in place and the table is const.
      for (std::string text : *c.exclusions) {
        // 5 is the length of "{dst}". Texts without it, such as the bare "keep", go through
        // unchanged.
        if (auto at = text.find("{dst}"); at != std::string::npos)
          text.replace(at, 5, dst.string());
        exclusions->push_back(text);
      }
    }
    linux_install(hooks(), request(src, dst, c.purge, exclusions, {{"log_file_name", "install.log"}}));
    EXPECT_EQ(entries(dst), c.left);
    // The whole log is compared, which fixes the order: unused options, then the purge if there is
    // one, then the move, then the start.
    Lines expected = {"Kwargs not used: {'log_file_name': 'install.log'}"};
    if (c.purge) expected.push_back("Purging content of " + dst.string());
    expected.push_back("Moving content of " + src.string() + " to " + dst.string() + ".");
    expected.push_back("Starting update script: " + (dst / "update_and_restart.sh").string());
    EXPECT_EQ(log_lines(), expected);
    // The purge hands over direct children of the install directory, neither the directory itself
    // nor a path deeper in it; remove_path takes care of what lies below.
    for (const auto& path : removed) EXPECT_EQ(path.parent_path(), dst) << path;
    if (c.left.contains("keep")) {
      EXPECT_EQ(read_file(dst / "keep" / "data"), "keep me");
    }
    // The start has to come before the end, since an ended process could not start the script any
    // more.
    EXPECT_EQ(events, (Lines{"start " + (dst / "update_and_restart.sh").string(), "end"}));
  }
}

// With a relative install directory the exclusions are relative to the working directory too. The
// bare "keep" therefore names an entry beside the working directory's others and does not protect
// "inst dir/keep", whereas the joined path with its extra "." protects stale.txt.
TEST_F(InstallerCases, PurgeWithARelativeInstallDirectory) {
  fs::path relative = fs::relative(dst, fs::current_path());
  ASSERT_TRUE(relative.is_relative());
  linux_install(hooks(), request(src, relative, true, Paths{"keep", relative / "." / "stale.txt"}, {}));
  EXPECT_EQ(entries(dst), (std::set<std::string>{"stale.txt", "update_and_restart.sh"}));
  // The script gets the directory as it was given, still relative, so it depends on being started
  // in the same working directory.
  EXPECT_EQ(read_file(dst / "update_and_restart.sh"),
            update_script(src.string(), relative.string()));
}

TEST_F(InstallerCases, OptionsNotUsedAreListedInTheirOrder) {
  // The line is written like a Python dict: null becomes None, and a text holding an apostrophe
  // goes into double quotes. "z" before "a" shows that the given order is kept, and "symlinks" is
  // left out of the list.
  const std::pair<NamedOptions, std::string> cases[] = {
      {NamedOptions::object(), "Kwargs not used: {}"},
      {{{"log_file_name", "install.log"}}, "Kwargs not used: {'log_file_name': 'install.log'}"},
      {NamedOptions::parse(R"({"z": 1, "symlinks": true, "a": [null, "it's"]})"),
       "Kwargs not used: {'z': 1, 'a': [None, \"it's\"]}"},
  };
  for (const auto& [options, line] : cases) {
    SCOPED_TRACE(line);
    TearDown();
    SetUp();
    linux_install(hooks(), request(src, dst, false, std::nullopt, options));
    ASSERT_FALSE(log_lines().empty());
    EXPECT_EQ(log_lines().front(), line);
  }
}

TEST_F(InstallerCases, ScriptIsWrittenWith755AndReplacesAnExistingOneByRename) {
  fs::path script = dst / "update_and_restart.sh";
  write_file(script, "#!/bin/bash\necho the previous update, still being read\n");
  // The old script gets mode 0600, so the 0755 expected below cannot have been taken over from it.
  fs::permissions(script, fs::perms::owner_read | fs::perms::owner_write);
  // The shell of the previous update holds its script open and reads on from its offset.
  int reader = ::open(script.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  ::umask(077);
  // Under umask 077 a file created with mode 0755 would end up as 0700, so the mode has to be set
  // apart from the creation. The umask belongs to the whole process and is put back right after
  // the call.
  linux_install(hooks(), request(src, dst, false, std::nullopt, {}));
  ::umask(022);
  EXPECT_EQ(read_file(script), update_script(src.string(), dst.string()));
  struct stat st {};
  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  // The mask 07777 drops the file type bits from st_mode and keeps the permission bits along with
  // setuid, setgid and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  char buffer[128] = {};
  // "#!/bin/bash" and its line end take 12 bytes, so offset 12 is where the second line begins.
  // The open descriptor still refers to the replaced file; had the script been overwritten in
  // place, the new text would show up here. Reading one byte less than the buffer leaves its final
  // zero as the terminator.
  EXPECT_GT(::pread(reader, buffer, sizeof buffer - 1, 12), 0);
  EXPECT_STREQ(buffer, "echo the previous update, still being read\n");
  ::close(reader);
  EXPECT_FALSE(fs::exists(dst / ".update_and_restart.sh.new"));
}

// Both directories are tried with each text and with the purge switched on, so a check that came
// after the purge would show up as removed entries.
TEST_F(InstallerCases, DirectoryTextsThatWouldChangeTheScriptAreRefusedBeforeAnything) {
  const std::string bad[] = {"q\"uote", "$HOME", "`id`", "back\\slash", "line\nend",
                             "carriage\rreturn"};
  for (const auto& part : bad) {
    for (bool in_src : {true, false}) {
      SCOPED_TRACE(part + (in_src ? " in src_dir" : " in dst_dir"));
      // Appended to the text, not joined with "/", so the bad characters land in the last
      // component of an otherwise normal path.
      fs::path bad_path = (in_src ? src : dst).string() + part;
      fs::path s = in_src ? bad_path : src, d = in_src ? dst : bad_path;
      try {
        linux_install(hooks(), request(s, d, true, std::nullopt, {}));
        ADD_FAILURE() << "accepted";
      } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find(in_src ? "src_dir " : "dst_dir "), std::string::npos)
            << e.what();
      }
      // The set lacks update_and_restart.sh: a refusal comes before the script is written as well.
      EXPECT_EQ(entries(dst), (std::set<std::string>{".hidden", "keep", "main", "stale.txt"}));
      EXPECT_TRUE(removed.empty());
      EXPECT_TRUE(events.empty());
    }
  }
  // An empty text names no directory, and one that starts with "-" would be read as options by the
  // commands of the script.
  for (const fs::path& odd : {fs::path(), fs::path("-rf")}) {
    SCOPED_TRACE(odd.string());
    EXPECT_THROW(linux_install(hooks(), request(odd, dst, true, std::nullopt, {})), Error);
    EXPECT_THROW(linux_install(hooks(), request(src, odd, true, std::nullopt, {})), Error);
  }
  EXPECT_TRUE(removed.empty());
  try {
    linux_install(hooks(), request(src, "/opt/$(reboot)", false, std::nullopt, {}));
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(),
                 "dst_dir '/opt/$(reboot)' holds a double quote, \"$\", a backquote, a "
                 "backslash or a line end; it cannot go into the update script");
  }
}

TEST_F(InstallerCases, AFailureStopsTheInstallerAndTheProcessGoesOn) {
  System failing = hooks();
  // The hook's exception has to pass through linux_install unchanged, and end_process must not be
  // reached, or the service would stop with no update under way.
  failing.start_detached = [](const fs::path&, std::uint32_t) { throw process::Error("cannot start it"); };
  EXPECT_THROW(linux_install(failing, request(src, dst, false, std::nullopt, {})), process::Error);
  EXPECT_TRUE(events.empty());                                // the process is not ended
  EXPECT_TRUE(fs::exists(dst / "update_and_restart.sh"));     // the script stays

  // The directory does not exist, so the run fails with a filesystem error and does not create it
  // on the way.
  fs::path missing = dst / "missing";
  EXPECT_THROW(linux_install(hooks(), request(src, missing, true, std::nullopt, {})), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(missing / "update_and_restart.sh"));
}

// Polls every 20 ms and tests the condition before the deadline, so it is tried at least once and
// a success during the last sleep still counts. The steady clock keeps the limit unaffected by
// changes of the system time.
bool wait_until(const std::function<bool()>& condition, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The script itself, started detached: it copies what `*` yields, runs the new version in
// the working directory it inherited, and cleans up only after that version has ended.
TEST_F(InstallerCases, ScriptCopiesRunsTheNewVersionAndCleansUpAfterIt) {
  write_file(src / "main",
             "#!/bin/sh\n"
             "pwd > \"$(dirname \"$0\")/ran-in\"\n"
             "touch \"$(dirname \"$0\")/running\"\n"
             "for i in $(seq 200); do [ -e \"$(dirname \"$0\")/release\" ] && exit 0; sleep 0.1; done\n");
  // Only the start is replaced by the real one; end_process stays a note in `events`, otherwise
  // the test program would end itself.
  System real = hooks();
  real.start_detached = [](const fs::path& script, std::uint32_t) {
    process::start_detached({script.string()});
  };
  linux_install(real, request(src, dst, false, std::nullopt, {{"log_file_name", "install.log"}}));
  EXPECT_EQ(events, Lines{"end"});

  // Fatal on a timeout, because what follows makes sense only while the new version runs.
  ASSERT_TRUE(wait_until([&] { return fs::exists(dst / "running"); }, std::chrono::seconds(15)));
  EXPECT_EQ(read_file(dst / "ran-in"), fs::current_path().string() + "\n");
  EXPECT_EQ(read_file(dst / "lib.txt"), "6.1");
  EXPECT_FALSE(fs::exists(dst / ".dotfile"));          // dot-files are not copied
  EXPECT_EQ(read_file(dst / "stale.txt"), "from 6.0");  // no purge: stale files stay
  EXPECT_TRUE(fs::exists(dst / "update_and_restart.sh"));  // while the new version runs
  EXPECT_TRUE(fs::exists(src / "main"));
  // The source file had no execute bit, so the bit must have come from the script.
  EXPECT_EQ(fs::status(dst / "main").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

  write_file(dst / "release", "");
  EXPECT_TRUE(wait_until([&] { return !fs::exists(dst / "update_and_restart.sh"); },
                         std::chrono::seconds(15)));
  // Has a wait of its own, because the two deletions are separate steps of the script. Of the
  // copied sources, main goes and lib.txt stays.
  EXPECT_TRUE(wait_until([&] { return !fs::exists(src / "main"); }, std::chrono::seconds(5)));
  EXPECT_TRUE(fs::exists(src / "lib.txt"));
}

}  // namespace
}  // namespace install
