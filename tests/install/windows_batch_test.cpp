// Tests for install/windows_batch.h: the batch template's placeholders, the batch file's
// bytes and the rules for text inside the script.
#include "install/windows_batch.h"

#include "install/batch_template.h"
#include "install/error.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// One-letter values make the place of each placeholder easy to find in the filled text.
const install::TemplateValues STANDARD_VALUES = {{"src_dir", "S"},
                                                {"dst_dir", "D"},
                                                {"robocopy_options", "O"},
                                                {"log_lines", "L"},
                                                {"delete_self", "X"}};

TEST(BatchTemplate, UsesExactlyTheFiveStandardPlaceholders) {
  // Filling succeeds with the five values, and fails without any one of them.
  EXPECT_NO_THROW(install::fill_template(install::BATCH_TEMPLATE, STANDARD_VALUES));
  // Removing a value must make the filling fail, which proves that its placeholder is in use; the
  // success above proves that there is no sixth one.
  for (const auto& [name, value] : STANDARD_VALUES) {
    SCOPED_TRACE(name);
    auto values = STANDARD_VALUES;
    values.erase(name);
    EXPECT_THROW(install::fill_template(install::BATCH_TEMPLATE, values), install::Error);
  }
}

TEST(BatchTemplate, CopiesWithRobocopyBetweenTheQuotedDirectories) {
  const auto script = install::fill_template(install::BATCH_TEMPLATE, STANDARD_VALUES);
  // The line ends on both sides pin the whole line, so an extra word before or after the command
  // would fail the test.
  EXPECT_NE(script.find("\nrobocopy \"S\" \"D\" O\n"), std::string::npos) << script;
  EXPECT_NE(script.find("\ncall :install L\nX\n"), std::string::npos) << script;
}

TEST(BatchTemplate, FragmentsFillAsTheScriptNeedsThem) {
  // The path holds a blank, which is why the quotes belong to the fragment and not to the value.
  EXPECT_EQ(install::fill_template(install::LOG_LINES_FRAGMENT,
                                  {{"log_file_path", "C:\\Program Files\\Q\\install.log"}}),
            ">>\"C:\\Program Files\\Q\\install.log\" 2>&1");
  // The self-delete fragment is inserted as it is, never filled: it may hold anything.
  EXPECT_EQ(install::DELETE_SELF_FRAGMENT, "del \"%~f0\" & exit /b");
}

// "a\r\nb\nc" becomes "a\r\nb\r\nc": an existing CR LF is not doubled, a lone line feed gains its
// CR, and a last line without an end is given none.
TEST(BatchFileText, EndsEveryLineWithCrLf) {
  struct Case {
    std::string script, expected;
  } cases[] = {
      {"", ""},
      {"@echo off\nrem x\n", "@echo off\r\nrem x\r\n"},
      {"a\r\nb\nc", "a\r\nb\r\nc"},
      {"\n\n", "\r\n\r\n"},
      {"cd \"C:\\Quillhold B\xc3\xbcro\"\n", "cd \"C:\\Quillhold B\xc3\xbcro\"\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(install::batch_file_text(c.script), c.expected);
  }
}

// A separator before the closing quote matters because many programs read \" as a literal quote,
// so "C:\Quillhold\" would run on into the next argument. Roots keep theirs: "C:" alone means the
// current directory of that drive.
TEST(BatchPathText, KeepsPathsAsWrittenAndDropsTrailingSeparators) {
  struct Case {
    std::string path, expected;
  } cases[] = {
      {"C:\\Program Files\\Quillhold", "C:\\Program Files\\Quillhold"},
      {"C:\\Program Files\\Quillhold B\xc3\xbcro", "C:\\Program Files\\Quillhold B\xc3\xbcro"},
      {"C:\\Program Files (x86)\\A&B ^!;,=", "C:\\Program Files (x86)\\A&B ^!;,="},
      {"C:\\Quillhold\\", "C:\\Quillhold"},
      {"C:\\Quillhold\\\\", "C:\\Quillhold"},
      {"/opt/Quillhold/", "/opt/Quillhold"},
      {"C:\\", "C:\\"},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Passed as a u8string so that the bytes are taken as UTF-8 on each platform; on Windows a
    // narrow string would be read in the active code page.
    EXPECT_EQ(install::batch_path_text(std::u8string(c.path.begin(), c.path.end()), "dst_dir"),
              c.expected);
  }
}

// cmd expands "%" even between quotes, a quote would end the quoted path early, and a line end
// would begin a new command.
TEST(BatchPathText, RefusesWhatCmdWouldNotReadAsWritten) {
  struct Case {
    std::string path, message_part;
  } cases[] = {
      {"C:\\100%\\Quillhold", "'%'"},
      {"C:\\%TEMP%", "'%'"},
      {"/opt/a\"b", "'\"'"},
      {"/opt/a\r\nb", "control character"},
      {"/opt/a\tb", "control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      install::batch_path_text(c.path, "dst_dir");
      ADD_FAILURE() << "accepted";
    } catch (const install::Error& failure) {
      const std::string message = failure.what();
      EXPECT_NE(message.find("dst_dir"), std::string::npos) << message;
      EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
    }
  }
}

TEST(BatchPathText, RefusesAPathWithoutUtf8Form) {
  std::vector<std::filesystem::path> paths;
  // Outside a template the branch not taken is still compiled, so both have to use forms that
  // fs::path accepts on either platform.
  if constexpr (std::is_same_v<std::filesystem::path::value_type, wchar_t>) {
    paths = {std::wstring(L"C:\\Q \xD800"), std::wstring(L"C:\\Q \xDC00x")};  // lone surrogates
  } else {
    paths = {"/opt/B\xfcro", "/opt/\xed\xa0\x80" /* an encoded surrogate */,
             "/opt/\xc0\xaf" /* an overlong '/' */};
  }
  // Traced by index, since these paths have no UTF-8 text that could be shown.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& path = paths[i];
    try {
      install::batch_path_text(path, "dst_dir");
      ADD_FAILURE() << "accepted";
    } catch (const install::Error& failure) {
      EXPECT_NE(std::string(failure.what()).find("dst_dir"), std::string::npos);
      EXPECT_NE(std::string(failure.what()).find("UTF-8"), std::string::npos);
    }
  }
}

// Options go into the command line unquoted, so blanks, quotes and parentheses pass, while cmd's
// operators, its escape "^", "%" and line ends are refused.
TEST(BatchOption, RefusesWhatWouldRunOrRedirectSomethingElse) {
  const std::string accepted[] = {"/XF", "/R:10", "C:\\dir with blanks", "\"quoted\"",
                                  "B\xc3\xbcro (alt)"};
  for (const auto& option : accepted) {
    SCOPED_TRACE(option);
    EXPECT_NO_THROW(install::check_batch_option(option, "option"));
  }
  // The length 3 is given because a string built from the bare literal would stop at the null and
  // be just "a". "\xff" is refused because it is not UTF-8.
  const std::string refused[] = {"a&calc", "a|b", "a<b",  "a>b", "a^b", "%PATH%", "a\nb",
                                 std::string("a\0b", 3), "\xff"};
  for (const auto& option : refused) {
    SCOPED_TRACE(option);
    EXPECT_THROW(install::check_batch_option(option, "option"), install::Error);
  }
}

}  // namespace
