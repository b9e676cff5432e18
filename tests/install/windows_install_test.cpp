// Tests for install::windows_install: the Windows installer as plain logic, with the system's
// operations watched. Files are really created, in a scratch temporary directory.
#include "install/install.h"
#include "support/file_text.h"

#include "files/temp_file.h"
#include "install/windows_batch.h"

#include "support/log_capture.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Json = update::NamedOptions;

// The options expected when nothing overrides them, with ten retries three seconds apart for files
// still in use. The purge cases append to this string, so the order of the options matters.
const std::string OVERWRITE = "/E /IS /IT /R:10 /W:3 /NP";

// Thrown by the watched end_process in place of ending the test.
struct Ended {};

using test_support::read_file;

// Gives the UTF-8 bytes of a path, the form in which the tests expect paths in log records and
// script text.
std::string text(const fs::path& path) {
  const auto utf8 = path.u8string();
  return std::string(utf8.begin(), utf8.end());
}

// A path that has no UTF-8 form: invalid bytes on POSIX, a lone surrogate on Windows.
fs::path without_utf8_form() {
  // Outside a template both branches have to compile on every platform. They do because fs::path
  // can be built from wide and narrow strings alike.
  if constexpr (std::is_same_v<fs::path::value_type, wchar_t>)
    return fs::path(std::wstring(L"C:\\Quillhold \xD800"));
  else
    return fs::path("C:\\Quillhold B\xfcro");
}

install::Request request(const fs::path& source, const fs::path& destination, bool purge,
                         const std::optional<std::vector<fs::path>>& keep, const Json& options) {
  // The values are matched to the fields of install::Request by position, so this line depends on
  // their order there.
  return {source, destination, purge, keep, options};
}

// What one installation did.
struct Outcome {
  // Filled in by the operations that WindowsInstall::system sets up, except for the records and
  // `ended`, which install adds after the run.
  std::vector<std::string> records;
  std::vector<fs::path> created;
  std::optional<fs::path> started;
  // Starts at a value no case here passes, so that a start with flags 0 can be told from no start
  // at all.
  std::uint32_t flags = 0xFFFFFFFF;
  std::optional<fs::path> elevated;
  bool ended = false;
  std::string script() const {  // the script text, from its debug message
    // The prefix is 32 characters long, line feed included, so substr(32) is the script alone.
    // Changing the wording of the message means changing this number too.
    for (const auto& record : records)
      if (record.rfind("D writing windows batch script:\n", 0) == 0) return record.substr(32);
    return "<none>";
  }
};

class WindowsInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(m_temp);
  }

  // The operations hold references to `outcome` and to the fixture, so both must outlive the
  // returned System. Tests may replace single operations in it before they pass it on.
  install::System system(Outcome& outcome) {
    install::System system;
    system.temp_directory = [this] { return m_temp; };
    // The encoder is copied here, so a test that wants another one has to set m_encode before this
    // call.
    system.encode = m_encode;
    system.create_file = [&outcome](const fs::path& dir, std::string_view prefix,
                                    std::string_view suffix, std::string_view bytes) {
      // Creates a real file and notes its path, so the tests can read the bytes that were written
      // and count the files.
      outcome.created.push_back(files::create_new_file(dir, prefix, suffix, bytes));
      return outcome.created.back();
    };
    system.start_detached = [this, &outcome](const fs::path& script, std::uint32_t flags) {
      // Fails before anything is recorded, so `started` stays empty as it would after a start that
      // never happened.
      if (m_start_fails) throw std::runtime_error("cannot start " + script.string());
      outcome.started = script;
      outcome.flags = flags;
    };
    system.run_elevated = [this, &outcome](const fs::path& script) {
      // The elevated way fails with another exception type than the plain start, so both types
      // pass through windows_install in the failed start test.
      if (m_start_fails) throw install::Error("declined");
      outcome.elevated = script;
    };
    system.end_process = [] { throw Ended{}; };
    system.log = &m_log.logger;
    return system;
  }

  // Runs one installation; a failure is rethrown after the outcome is recorded.
  Outcome install(const fs::path& src, const fs::path& dst, bool purge,
                  const std::optional<std::vector<fs::path>>& exclusions, const Json& options) {
    Outcome outcome;
    // The capture is shared by all runs of a test. Without clearing it, the records of an earlier
    // case would be counted in this one.
    m_log.capture.clear();
    try {
      install::windows_install(system(outcome), request(src, dst, purge, exclusions, options));
      ADD_FAILURE() << "windows_install returned";
    } catch (const Ended&) {
      // Reaching end_process is the only regular way out of windows_install, so `ended` is set
      // here and a plain return counts as a failure.
      outcome.ended = true;
    }
    outcome.records = m_log.capture.records();
    return outcome;
  }
  // For the tests where only the options matter: the standard paths, no purge and no exclusions.
  Outcome install(const Json& options) {
    return install(SRC, DST, false, std::nullopt, options);
  }

  // The failure of an installation that must not get anywhere: nothing logged, written,
  // started or ended.
  template <typename Failure>
  std::string refused(const fs::path& src, const fs::path& dst, bool purge,
                      const std::optional<std::vector<fs::path>>& exclusions,
                      const Json& options) {
    Outcome outcome;
    m_log.capture.clear();
    // Returned unchanged if nothing was thrown, so the caller's search for a part of the message
    // fails as well. An exception of another type than Failure isn't caught here and fails the
    // test by itself.
    std::string message = "<no failure>";
    try {
      install::windows_install(system(outcome), request(src, dst, purge, exclusions, options));
    } catch (const Failure& failure) {
      message = failure.what();
    } catch (const Ended&) {
      ADD_FAILURE() << "installed";
    }
    EXPECT_EQ(m_log.capture.records(), std::vector<std::string>{});
    EXPECT_TRUE(outcome.created.empty());
    // The folder must be empty, not merely unchanged. A test that has installed before has to
    // remove its script first, as the code page test does.
    EXPECT_TRUE(fs::is_empty(m_temp));
    EXPECT_FALSE(outcome.started || outcome.elevated);
    return message;
  }

  // Neither folder exists or is touched; the paths only appear in the script's text. Outside
  // Windows the backslashes are ordinary characters of a single name.
  const fs::path SRC = "C:\\ProgramData\\Quillhold\\targets\\new";
  const fs::path DST = "C:\\Program Files\\Quillhold";
  // Built from DST, so it has to stay declared after it. Joined as a path because the separator
  // before "install.log" differs between the systems.
  const std::string LOG_FILE = text(DST / "install.log");  // the system's separator
  test_support::ScratchDir m_scratch{"quillhold-wininst-"};
  // Initialised from m_scratch, so it must stay below it. SetUp creates the folder itself.
  fs::path m_temp = m_scratch / "temp";
  bool m_start_fails = false;
  // The real conversion unless a test replaces it.
  std::function<std::string(std::string_view)> m_encode = install::to_batch_code_page;
  test_support::CapturedLogger m_log{"%L %v"};  // "D text"
};

TEST_F(WindowsInstall, UpdateChecksArgumentsLogWriteAndStartInANewConsole) {
  const auto outcome = install({{"log_file_name", "install.log"}});
  ASSERT_EQ(outcome.created.size(), 1u);
  const auto created = outcome.created[0];
  // The scratch directory may itself lie behind a link, so the path expected at the start is the
  // canonical one, while the "created" record shows the path as it was made.
  const auto resolved = fs::canonical(created);
  const auto script = outcome.script();
  EXPECT_EQ(outcome.records,
            (std::vector<std::string>{
                "I logging install script output to " + LOG_FILE,
                "D writing windows batch script:\n" + script,
                "D temporary batch script created: " + text(created),
                "D starting script in new console: " + text(resolved),
                "D exiting"}));
  // The line feeds on both sides make sure that the command stands on a line of its own with
  // nothing added to it.
  EXPECT_NE(script.find("\nrobocopy \"" + text(SRC) + "\" \"" + text(DST) + "\" " + OVERWRITE +
                        "\n"),
            std::string::npos)
      << script;
  // The deletion and the exit share one line because cmd reads a batch file line by line while
  // running it. After the deletion there is no next line to read, so the exit must already have
  // been read.
  EXPECT_NE(script.find("\ncall :install >>\"" + LOG_FILE + "\" 2>&1\n"
                        "del \"%~f0\" & exit /b\n"),
            std::string::npos)
      << script;
  EXPECT_EQ(read_file(created), install::batch_file_text(script));  // UTF-8 outside Windows
  EXPECT_EQ(outcome.started, resolved);
  // 0x10 is CREATE_NEW_CONSOLE, used when the options name no flags.
  EXPECT_EQ(outcome.flags, 0x10u);
  EXPECT_FALSE(outcome.elevated);
  EXPECT_TRUE(outcome.ended);
}

// Two purge settings, three kinds of exclusions and three kinds of override give 18 cases. They
// show that exclusions count only together with purge, and that an override replaces the whole
// list, /PURGE included.
TEST_F(WindowsInstall, OptionListForEveryCombinationOfPurgeExclusionsAndOverride) {
  using Exclusions = std::optional<std::vector<fs::path>>;
  // No list and an empty list are different inputs but must give the same options: /XF appears
  // only when there is a name to follow it.
  const Exclusions absent, none = std::vector<fs::path>{},
                           two = std::vector<fs::path>{"install.log", "C:\\Data dir"};
  // no_override is a null value and leaves the option out altogether. The empty array is a real
  // override and yields no options at all.
  const Json no_override, override_ = Json::array({"/MIR", "/NP"}), empty = Json::array();
  const auto with = [](const Json& override_list) {
    // The template holds nothing but the placeholder, so the whole script can be compared. The
    // brackets keep an empty result visible as "[]".
    Json options = {{"batch_template", "[{robocopy_options}]"}};
    if (!override_list.is_null()) options["robocopy_options_override"] = override_list;
    return options;
  };
  struct Case {
    bool purge;
    Exclusions exclusions;
    Json override_list;
    std::string expected;
  } cases[] = {
      {false, absent, no_override, OVERWRITE},
      {false, none, no_override, OVERWRITE},
      {false, two, no_override, OVERWRITE},
      {true, absent, no_override, OVERWRITE + " /PURGE"},
      {true, none, no_override, OVERWRITE + " /PURGE"},
      {true, two, no_override, OVERWRITE + " /PURGE /XF install.log C:\\Data dir"},
      {false, absent, override_, "/MIR /NP"},
      {false, none, override_, "/MIR /NP"},
      {false, two, override_, "/MIR /NP"},
      {true, absent, override_, "/MIR /NP"},
      {true, none, override_, "/MIR /NP"},
      {true, two, override_, "/MIR /NP"},
      {false, absent, empty, ""},
      {false, none, empty, ""},
      {false, two, empty, ""},
      {true, absent, empty, ""},
      {true, none, empty, ""},
      {true, two, empty, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "purge " << c.purge << ", exclusions "
                 << (c.exclusions ? std::to_string(c.exclusions->size()) : "absent")
                 << ", override " << c.override_list.dump());
    const auto outcome = install(SRC, DST, c.purge, c.exclusions, with(c.override_list));
    EXPECT_EQ(outcome.script(), "[" + c.expected + "]");
  }
}

// Leaving the option out and giving an empty name both mean no log: no redirection in the script
// and no message about it. Otherwise the name is joined to the destination folder, subfolders and
// umlauts included.
TEST_F(WindowsInstall, LogLinesOnlyWithANonEmptyLogFileName) {
  struct Case {
    Json log_file_name;
    std::string log_lines;
  } cases[] = {
      {Json(), ""},
      {"", ""},
      {"install.log", ">>\"" + LOG_FILE + "\" 2>&1"},
      {"logs\\B\xc3\xbcro.log", ">>\"" + text(DST / u8"logs\\Büro.log") + "\" 2>&1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log_file_name.dump());
    Json options = {{"batch_template", "[{log_lines}]"}};
    // A null in the table stands for leaving the option out, so no null is passed to the installer
    // here.
    if (!c.log_file_name.is_null()) options["log_file_name"] = c.log_file_name;
    const auto outcome = install(options);
    EXPECT_EQ(outcome.script(), "[" + c.log_lines + "]");
    // The message about the log file comes before all others, so looking at the first record is
    // enough. There always is one, since the script text is logged in every case.
    const bool info = outcome.records.front().rfind("I logging install script output to ", 0) == 0;
    EXPECT_EQ(info, !c.log_lines.empty());
  }
}

// Flags set to null count as not given and lead to 0x10 without a message, while 0 is a value of
// its own and is reported as custom. With as_admin true the flags are neither used nor mentioned.
TEST_F(WindowsInstall, MessagesAndStartInEachMode) {
  struct Case {
    Json options;
    std::vector<std::string> last_messages;  // after "starting script in new console: ..."
    bool elevated;
    std::uint32_t flags;
  } cases[] = {
      {Json::object(), {"D exiting"}, false, 0x10},
      {{{"process_creation_flags", nullptr}}, {"D exiting"}, false, 0x10},
      {{{"process_creation_flags", 0}},
       {"D using custom process creation flags", "D exiting"},
       false,
       0},
      {{{"process_creation_flags", 0x08000200u}},  // CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP
       {"D using custom process creation flags", "D exiting"},
       false,
       0x08000200},
      {{{"as_admin", false}, {"process_creation_flags", 16}},
       {"D using custom process creation flags", "D exiting"},
       false,
       16},
      {{{"as_admin", true}}, {"D as admin", "D exiting"}, true, 0},
      {{{"as_admin", true}, {"process_creation_flags", 0}}, {"D as admin", "D exiting"}, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.dump());
    const auto outcome = install(c.options);
    ASSERT_EQ(outcome.created.size(), 1u);
    const auto resolved = fs::canonical(outcome.created[0]);
    // No case sets log_file_name, so the records begin with the script text. These three are the
    // same in every mode; the table adds what follows.
    std::vector<std::string> expected = {
        "D writing windows batch script:\n" + outcome.script(),
        "D temporary batch script created: " + text(outcome.created[0]),
        "D starting script in new console: " + text(resolved)};
    expected.insert(expected.end(), c.last_messages.begin(), c.last_messages.end());
    EXPECT_EQ(outcome.records, expected);
    EXPECT_TRUE(outcome.ended);
    if (c.elevated) {
      // An elevated start takes no flags, so the `flags` column of those cases isn't compared.
      EXPECT_EQ(outcome.elevated, resolved);
      EXPECT_FALSE(outcome.started);
    } else {
      EXPECT_EQ(outcome.started, resolved);
      EXPECT_EQ(outcome.flags, c.flags);
      EXPECT_FALSE(outcome.elevated);
    }
  }
}

// Includes "batch_template_extra", which is only the beginning of a known option's name and must
// not be taken for it.
TEST_F(WindowsInstall, UnknownOptionsAreIgnoredWithoutAMessage) {
  const auto plain = install({{"log_file_name", "install.log"}});
  const auto with_unknown = install({{"symlinks", true},
                                     {"log_file_name", "install.log"},
                                     {"colour", Json::array({1, 2})},
                                     {"batch_template_extra", "x"}});
  // Has to stop the test on a difference, since the loop below uses the same index for both lists.
  ASSERT_EQ(plain.records.size(), with_unknown.records.size());
  for (std::size_t i = 0; i < plain.records.size(); ++i) {
    // Each run creates a file with a new name, so the two records that contain its path can't be
    // equal.
    if (plain.records[i].find("batch script created") != std::string::npos) continue;
    if (plain.records[i].find("new console") != std::string::npos) continue;
    EXPECT_EQ(plain.records[i], with_unknown.records[i]);
  }
  EXPECT_TRUE(with_unknown.ended);
}

// Numbers and booleans are written as text (3 and true), doubled braces come out as single ones, a
// standard value such as dst_dir can still be used, and an extra value that no placeholder names
// is ignored.
TEST_F(WindowsInstall, ExtraValuesFillACallersTemplate) {
  const auto outcome =
      install({{"batch_template", "{who} {count} {flag} {dst_dir} {{literal}}"},
               {"batch_template_extra_kwargs",
                {{"who", "Büro"}, {"count", 3}, {"flag", true}, {"unused", "x"}}}});
  EXPECT_EQ(outcome.script(), "Büro 3 true C:\\Program Files\\Quillhold {literal}");
}

// The five names the installer fills itself can't be given by the caller. Otherwise an extra
// dst_dir would compete with the real destination in the same template.
TEST_F(WindowsInstall, ExtraValueUnderAStandardNameFailsBeforeAnythingIsWritten) {
  for (const auto name : {"src_dir", "dst_dir", "robocopy_options", "log_lines", "delete_self"}) {
    SCOPED_TRACE(name);
    const auto message = refused<install::Error>(
        SRC, DST, false, std::nullopt,
        {{"log_file_name", "install.log"}, {"batch_template_extra_kwargs", {{name, "C:\\x"}}}});
    EXPECT_NE(message.find(std::string("'") + name + "'"), std::string::npos) << message;
  }
}

// Covers a wrong type, a list with a wrong element, and numbers outside the range of the flags: -1
// is too small, 1.5 is no integer, and 0x100000000 is one more than the largest 32-bit value. A
// number written as a string isn't converted.
TEST_F(WindowsInstall, OptionsOfTheWrongKindFailNamingTheOption) {
  struct Case {
    Json options;
    std::string name;
  } cases[] = {
      {{{"as_admin", "yes"}}, "as_admin"},
      {{{"batch_template", 5}}, "batch_template"},
      {{{"batch_template_extra_kwargs", Json::array({"a"})}}, "batch_template_extra_kwargs"},
      {{{"batch_template_extra_kwargs", {{"a", Json::array()}}}}, "batch_template_extra_kwargs"},
      {{{"log_file_name", 1}}, "log_file_name"},
      {{{"robocopy_options_override", "/MIR"}}, "robocopy_options_override"},
      {{{"robocopy_options_override", Json::array({"/MIR", 1})}}, "robocopy_options_override"},
      {{{"process_creation_flags", -1}}, "process_creation_flags"},
      {{{"process_creation_flags", 1.5}}, "process_creation_flags"},
      {{{"process_creation_flags", "16"}}, "process_creation_flags"},
      {{{"process_creation_flags", 0x100000000}}, "process_creation_flags"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.dump());
    const auto message =
        refused<install::Error>(SRC, DST, false, std::nullopt, c.options);
    // Looks for the option's name right after "installer option", so a message that mentions the
    // name elsewhere would not do.
    EXPECT_NE(message.find("installer option " + c.name), std::string::npos) << message;
  }
}

// cmd gives these characters a meaning of their own: % expands a variable, a quote ends a quoted
// path, a line feed ends the command, and & or | starts another one. A path without a UTF-8 form
// can't be put into the text at all, and unpaired braces or unknown names make the template itself
// invalid.
TEST_F(WindowsInstall, TextThatCmdWouldNotReadAsWrittenFailsBeforeAnythingIsWritten) {
  struct Case {
    fs::path src, dst;
    std::optional<std::vector<fs::path>> exclusions;
    Json options;
    std::string message_part;
  } cases[] = {
      {"C:\\new%PATH%", DST, std::nullopt, Json::object(), "src_dir"},
      {SRC, "C:\\Quill\"hold", std::nullopt, Json::object(), "dst_dir"},
      {SRC, "C:\\Quill\nhold", std::nullopt, Json::object(), "dst_dir"},
      {SRC, without_utf8_form(), std::nullopt, Json::object(), "dst_dir"},
      {SRC, DST, std::nullopt, {{"log_file_name", "%x%.log"}}, "log file"},
      {SRC, DST, std::vector<fs::path>{"a&calc.exe"}, Json::object(), "exclude_from_purge"},
      {SRC, DST, std::nullopt, {{"robocopy_options_override", {"/MIR", "|x"}}},
       "robocopy_options_override"},
      {SRC, DST, std::nullopt, {{"batch_template", "{nope}"}}, "{nope}"},
      {SRC, DST, std::nullopt, {{"batch_template", "echo {"}}, "single '{'"},
      {SRC, DST, std::nullopt, {{"batch_template", "echo }"}}, "single '}'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message_part);
    // Purge is on in every case because exclusions reach the option list only then; without it the
    // "a&calc.exe" case would never be looked at.
    const auto message = refused<install::Error>(c.src, c.dst, true, c.exclusions, c.options);
    EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
  }
}

TEST_F(WindowsInstall, EachInstallationWritesANewFile) {
  const auto first = install({{"batch_template", "first\n"}});
  const auto second = install({{"batch_template", "second\n"}});
  ASSERT_EQ(first.created.size(), 1u);
  ASSERT_EQ(second.created.size(), 1u);
  // The first script still exists when the second is created, so a fixed file name would collide
  // here.
  EXPECT_NE(first.created[0], second.created[0]);
  // The template has a bare line feed. The carriage return is added when the file is written.
  EXPECT_EQ(read_file(first.created[0]), "first\r\n");
  EXPECT_EQ(read_file(second.created[0]), "second\r\n");
  for (const auto& path : {first.created[0], second.created[0]}) {
    const auto name = path.filename().string();
    EXPECT_EQ(path.parent_path(), m_temp);
    EXPECT_EQ(name.rfind(install::BATCH_FILE_PREFIX, 0), 0u) << name;
    EXPECT_TRUE(name.ends_with(install::BATCH_FILE_SUFFIX)) << name;
  }
}

TEST_F(WindowsInstall, ScriptIsWrittenInTheBytesCmdReadsWithCrLfLineEnds) {
  // A stand-in for the OEM code page: Latin-1 ("\xfc" is the u with umlaut), nothing beyond.
  m_encode = [](std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto byte = static_cast<unsigned char>(text[i]);
      if (byte < 0x80) {
        // ASCII bytes are the same in UTF-8 and Latin-1.
        out += text[i];
      } else if ((byte == 0xC2 || byte == 0xC3) && i + 1 < text.size()) {
        // Lead bytes C2 and C3 cover U+0080 to U+00FF. For the umlaut, C3 BC, the lead gives 3 <<
        // 6 = C0 and the second byte gives 3C, together FC. The increment skips the second byte,
        // which has been used up here.
        out += static_cast<char>(((byte & 0x03) << 6) | (text[++i] & 0x3F));
      } else {
        // Reached by any character beyond U+00FF, such as the Chinese one further down, whose
        // first byte is E4.
        throw install::Error("install script: cannot be written in code page 28591");
      }
    }
    return out;
  };
  const fs::path dst = u8"C:\\Program Files\\Quillhold Büro";
  const auto outcome = install(SRC, dst, false, std::nullopt, {{"log_file_name", "install.log"}});
  ASSERT_EQ(outcome.created.size(), 1u);
  const auto bytes = read_file(outcome.created[0]);
  // Checking from the very first byte also rules out a byte order mark, which cmd would read as
  // part of the first command.
  EXPECT_EQ(bytes.rfind("@echo off\r\n", 0), 0u);
  EXPECT_NE(bytes.find("\r\nrobocopy \"" + SRC.string() +
                       "\" \"C:\\Program Files\\Quillhold B\xfcro\" " + OVERWRITE + "\r\n"),
            std::string::npos);
  // Together with the loop below this shows that each line feed has exactly one carriage return
  // before it, so the line ends were converted once and not twice.
  EXPECT_EQ(bytes.find("\r\r"), std::string::npos);
  for (std::size_t at = bytes.find('\n'); at != std::string::npos; at = bytes.find('\n', at + 1))
    EXPECT_EQ(bytes[at - 1], '\r') << "lone line feed at " << at;

  // A path the code page cannot represent fails before anything is written.
  fs::remove(outcome.created[0]);
  const auto message = refused<install::Error>(SRC, u8"C:\\Program Files\\Quillhold \u4e2d",
                                              false, std::nullopt, Json::object());
  EXPECT_NE(message.find("code page"), std::string::npos) << message;
}

// The file is created through the link, but the script is started and logged under its real path.
TEST_F(WindowsInstall, ScriptPathIsResolvedThroughLinks) {
  const auto linked = m_scratch / "link";
  std::error_code error;
  fs::create_directory_symlink(m_temp, linked, error);
  // Creating links may need a privilege on Windows or be unsupported by the file system. That says
  // nothing about the installer, so the test is skipped.
  if (error) GTEST_SKIP() << "no directory links here: " << error.message();
  Outcome outcome;
  auto sys = system(outcome);
  sys.temp_directory = [&] { return linked; };
  EXPECT_THROW(install::windows_install(sys, request(SRC, DST, false, std::nullopt, Json::object())), Ended);
  ASSERT_EQ(outcome.created.size(), 1u);
  EXPECT_EQ(outcome.created[0].parent_path(), linked);
  EXPECT_EQ(outcome.started, fs::canonical(m_temp) / outcome.created[0].filename());
  // Index 2 is right because no log file is set: the script text and the created path come first.
  EXPECT_EQ(m_log.capture.records().at(2),
            "D starting script in new console: " + text(*outcome.started));
}

// Runs both ways of starting. Ended must not appear, since the old process may only give way once
// the script is really running; after a failed start it has to carry on.
TEST_F(WindowsInstall, FailedStartIsThrownAndTheProcessGoesOn) {
  m_start_fails = true;
  for (const auto& options : {Json::object(), Json{{"as_admin", true}}}) {
    SCOPED_TRACE(options.dump());
    Outcome outcome;
    m_log.capture.clear();
    try {
      install::windows_install(system(outcome), request(SRC, DST, false, std::nullopt, options));
      ADD_FAILURE() << "returned";
    } catch (const Ended&) {
      // Caught ahead of the general handler, so that ending the process is told apart from the
      // failure that is expected here.
      ADD_FAILURE() << "ended the process";
    } catch (const std::exception&) {
    }
    ASSERT_EQ(outcome.created.size(), 1u);
    EXPECT_TRUE(fs::exists(outcome.created[0]));  // stays for a look at what failed
    const auto records = m_log.capture.records();
    ASSERT_GE(records.size(), 3u);
    EXPECT_EQ(records[2].rfind("D starting script in new console: ", 0), 0u) << records[2];
    // "exiting" is logged only after a successful start, so it must not be the last message here.
    EXPECT_NE(records.back(), "D exiting");
  }
}

// With its folder gone the file can't be created. The error arrives as files::Error, so
// windows_install passes it on as it is and doesn't turn it into an install::Error.
TEST_F(WindowsInstall, UncreatableFileIsThrownBeforeAnythingStarts) {
  fs::remove_all(m_temp);
  Outcome outcome;
  auto sys = system(outcome);
  EXPECT_THROW(install::windows_install(sys, request(SRC, DST, false, std::nullopt, Json::object())),
               files::Error);
  EXPECT_FALSE(outcome.started || outcome.elevated);
}

}  // namespace
