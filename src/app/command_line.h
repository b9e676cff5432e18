// app/command_line.h: the executable's options. Without any it runs the service; the options
// ask for the version, a usage text or the self-test of a new version.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace app {

enum class Mode {
  service,    // no arguments: the service, as it always ran
  self_test,  // --self-test: run_self_test() (app/self_test.h)
  version,    // --version
  help,       // --help
  unknown,    // anything else: a usage error
};

// The mode asked for by the arguments after the program's name: exactly one of the options,
// or none. More than one argument, or one that is no option, is `unknown`.
Mode parse_command_line(const std::vector<std::string>& args);

// The short usage text, several lines, each ending in a line feed.
std::string usage_text();

// Answers the modes that need neither settings nor logging, before either is set up, so that
// they take no lock and write no file: version prints version_line(APP_VERSION) to `out`,
// help the usage to `out` (status 0), unknown the usage to `err` (status 2). Returns that exit
// status, or nullopt for service and self_test, which go on.
std::optional<int> answer_command_line(Mode mode, std::ostream& out, std::ostream& err);

}  // namespace app
