// tuf/cli/main.cpp: quillhold-tuf, the command-line front end of the update client.
#include "tuf/cli/command_line.h"

#include "logging/logging.h"

#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Turns the command line into one run of the update client and its outcome into an exit status.
// The arguments are scanned for help and version first, which end the process before any parsing;
// otherwise they become a CommandLine that goes to run(). Failures arrive as exceptions and leave
// as text on standard error.
constexpr const char* USAGE = R"(usage: quillhold-tuf [options] COMMAND

Commands:
  init TRUSTED_ROOT_FILE   start the metadata directory from a trusted root.json
  refresh                  update the metadata from the repository and verify it
  download                 refresh, then download and verify each --target-name

Options (before the command; each takes a value):
  --metadata-dir DIR       where the verified metadata is kept (every command)
  --metadata-url URL       the repository's metadata address (refresh, download)
  --target-base-url URL    the repository's targets address (download)
  --target-dir DIR         where downloaded targets are stored (download)
  --target-name NAME       a target to download; may be given several times (download)
  -h, --help               show this text
  --version                show the version

Example:
  quillhold-tuf --metadata-dir meta init root.json
  quillhold-tuf --metadata-dir meta --metadata-url https://updates.example.org/metadata refresh

Exit status: 0 done, 1 the command failed, 2 the command line is wrong.
)";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Every option of a command takes a value: a word after one is never a flag of the tool.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-h" || args[i] == "--help") {
      std::cout << USAGE;
      return 0;
    }
    if (args[i] == "--version") {
      std::cout << "quillhold-tuf " << QUILLHOLD_TOOL_VERSION << "\n";
      return 0;
    }
    // Steps over the option's value: in "--metadata-dir --help" the second word is skipped and no
    // help appears. An option in last place moves i past the end, which the loop's "<" test still
    // catches.
    if (args[i].rfind("--", 0) == 0) ++i;
  }
  try {
    tuf::cli::CommandLine line;
    // The inner try covers parsing alone, so std::invalid_argument means status 2 only from there;
    // the same type thrown by run() reaches the outer handler and gives 1.
    try {
      line = tuf::cli::parse_command_line(args);
    } catch (const std::invalid_argument& error) {
      std::cerr << "quillhold-tuf: " << error.what() << "\n\n" << USAGE;
      return 2;
    }
    tuf::cli::run(line);
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "quillhold-tuf: " << logging::one_line(error) << '\n';
  } catch (...) {
    std::cerr << "quillhold-tuf: unknown failure\n";
  }
  // Reached only through the two outer handlers.
  return 1;
}
