// tests/app/command_line_test.cpp: the executable's two options; every other argument list
// runs the service.
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <sstream>

namespace app {
namespace {

// Runs parse_command_line and answer_command_line over tables of cases. The first turns the
// argument list into a Mode, and an option counts only when it is the whole list and matches
// exactly. The second takes that Mode and either answers it with an exit status or leaves the
// status empty.
TEST(CommandLine, EachOptionAloneChoosesItsModeAndAnythingElseRunsTheService) {
  const std::pair<std::vector<std::string>, Mode> cases[] = {
      {{}, Mode::service},
      {{"--self-test"}, Mode::self_test},
      {{"--version"}, Mode::version},
      {{"--help"}, Mode::service},
      {{"-h"}, Mode::service},
      {{"--ignored"}, Mode::service},
      {{"arguments"}, Mode::service},
      {{""}, Mode::service},
      {{"-v", "--config", "/x", "extra words"}, Mode::service},
      {{"--VERSION"}, Mode::service},
      {{"--version="}, Mode::service},
      {{" --version"}, Mode::service},
      {{"--version", "--help"}, Mode::service},
      {{"--self-test", "extra"}, Mode::service},
      {{"extra", "--self-test"}, Mode::service},
  };
  for (const auto& [args, mode] : cases) {
    // Brackets tell an empty argument, shown as [], from an empty list, which shows nothing.
    std::string shown;
    for (const auto& arg : args) shown += "[" + arg + "]";
    SCOPED_TRACE(shown);
    EXPECT_EQ(parse_command_line(args), mode);
  }
}

TEST(CommandLine, OnlyTheVersionIsAnsweredBeforeTheSettings) {
  struct Case {
    Mode mode;
    std::optional<int> status;
    std::string out;
  };
  const Case cases[] = {
      {Mode::service, std::nullopt, ""},
      {Mode::self_test, std::nullopt, ""},
      {Mode::version, 0, "Quillhold 6.0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    // A new stream for each case, so that text written for one mode cannot count for another.
    std::ostringstream out;
    EXPECT_EQ(answer_command_line(c.mode, out), c.status);
    EXPECT_EQ(out.str(), c.out);
  }
}

}  // namespace
}  // namespace app
