// tuf/cli/main.cpp: quillhold-tuf, the command-line front end of the update client.
#include "tuf/cli/command_line.h"

#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace {

// The exception and its nested causes on one line: "outer: inner: innermost".
std::string describe(const std::exception& error) {
  std::string text = error.what();
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    text += ": " + describe(cause);
  } catch (...) {
    text += ": unknown cause";
  }
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    tuf::cli::run(tuf::cli::parse_command_line(args));
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "quillhold-tuf: " << describe(error) << '\n';
  } catch (...) {
    std::cerr << "quillhold-tuf: unknown failure\n";
  }
  return 1;
}
