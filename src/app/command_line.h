// app/command_line.h: the executable's two options. Started with anything else, or with
// nothing, it runs the service: an argument that a unit file or a task passes must never stop
// the backups.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

enum class Mode {
  service,    // every argument list but the two below: the service, arguments ignored
  self_test,  // "--self-test" as the only argument: run_self_test() (app/update/self_test.h)
  version,    // "--version" as the only argument
};

// The mode asked for by the arguments after the program's name: self_test or version when
// that option is the one and only argument, exactly as written; service for every other list
// ("--help", "-h", an empty string, "--self-test extra", none at all). Nothing is said about
// arguments that are ignored.
Mode parse_command_line(const std::vector<std::string>& args);

// "{APP_NAME} {version}", the line --version and --self-test print.
std::string version_line(std::string_view version);

// Answers the mode that needs neither settings nor logging, before either is set up, so that
// it takes no lock and writes no file: version prints version_line(APP_VERSION) to `out` and
// gives status 0. nullopt for service and self_test, which go on.
std::optional<int> answer_command_line(Mode mode, std::ostream& out);

}  // namespace app
