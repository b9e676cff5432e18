// app/command_line.cpp: the executable's two options and the answer to --version.
#include "app/command_line.h"

#include "app/settings.h"

#include <fmt/format.h>

#include <array>
#include <ostream>
#include <string_view>
#include <utility>

namespace app {
namespace {

// Mode::service has no entry here, since parse_command_line() falls back to it when no name
// matches.
constexpr std::array<std::pair<std::string_view, Mode>, 2> OPTIONS = {{
    {"--self-test", Mode::self_test},
    {"--version", Mode::version},
}};

}  // namespace

std::string version_line(std::string_view version) {
  return fmt::format("{} {}", APP_NAME, version);
}

Mode parse_command_line(const std::vector<std::string>& args) {
  // The count is tested first, so front() below never meets an empty list, and "--version extra"
  // gives service without any comparison.
  if (args.size() != 1) return Mode::service;
  for (const auto& [name, mode] : OPTIONS)
    if (args.front() == name) return mode;
  return Mode::service;
}

std::optional<int> answer_command_line(Mode mode, std::ostream& out) {
  if (mode != Mode::version) return std::nullopt;
  out << version_line(APP_VERSION) << std::endl;
  return 0;
}

}  // namespace app
