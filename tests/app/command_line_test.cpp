// tests/app/command_line_test.cpp: the executable's options and the answers that need no
// settings.
#include "app/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace app {
namespace {

TEST(CommandLine, EachOptionAloneChoosesItsModeAndAnythingElseIsAUsageError) {
  const std::pair<std::vector<std::string>, Mode> cases[] = {
      {{}, Mode::service},
      {{"--self-test"}, Mode::self_test},
      {{"--version"}, Mode::version},
      {{"--help"}, Mode::help},
      {{"--ignored"}, Mode::unknown},
      {{"arguments"}, Mode::unknown},
      {{""}, Mode::unknown},
      {{"-h"}, Mode::unknown},
      {{"--VERSION"}, Mode::unknown},
      {{"--version="}, Mode::unknown},
      {{"--version", "--help"}, Mode::unknown},
      {{"--self-test", "extra"}, Mode::unknown},
  };
  for (const auto& [args, mode] : cases) {
    std::string shown;
    for (const auto& arg : args) shown += "[" + arg + "]";
    SCOPED_TRACE(shown);
    EXPECT_EQ(parse_command_line(args), mode);
  }
}

TEST(CommandLine, AnswersGoToTheirStreamWithTheirStatus) {
  struct Case {
    Mode mode;
    std::optional<int> status;
    std::string out, err;
  };
  const Case cases[] = {
      {Mode::service, std::nullopt, "", ""},
      {Mode::self_test, std::nullopt, "", ""},
      {Mode::version, 0, "Quillhold 6.0\n", ""},
      {Mode::help, 0, usage_text(), ""},
      {Mode::unknown, 2, "", usage_text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    std::ostringstream out, err;
    EXPECT_EQ(answer_command_line(c.mode, out, err), c.status);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }
  EXPECT_THAT(usage_text(), ::testing::HasSubstr("--self-test"));
}

}  // namespace
}  // namespace app
