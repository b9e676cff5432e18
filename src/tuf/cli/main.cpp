// tuf/cli/main.cpp: quillhold-tuf, the command-line front end of the update client.
#include "tuf/cli/command_line.h"

#include "logging/logging.h"

#include <exception>
#include <iostream>
#include <string>
#include <vector>

// Runs one command and reports the outcome as the exit status: 0 on success, 1 after any
// exception, whose message goes to standard error as one line.
int main(int argc, char** argv) {
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    tuf::cli::run(tuf::cli::parse_command_line(args));
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "quillhold-tuf: " << logging::one_line(error) << '\n';
  } catch (...) {
    std::cerr << "quillhold-tuf: unknown failure\n";
  }
  return 1;
}
