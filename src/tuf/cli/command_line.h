// tuf/cli/command_line.h: the arguments of quillhold-tuf and the commands they select.
#pragma once

#include <string>
#include <vector>

namespace tuf::cli {

// quillhold-tuf [options] init TRUSTED_ROOT_FILE | refresh | download
struct CommandLine {
  std::string command;  // "init", "refresh" or "download"
  std::string metadata_dir;
  std::string metadata_url;
  std::string target_base_url;
  std::string target_dir;
  std::vector<std::string> target_names;  // in the order given
  std::string trusted_root_file;          // init only
};

// Options come in any order before the command; --target-name may repeat. Throws
// std::invalid_argument naming the argument at fault, or a missing option.
CommandLine parse_command_line(const std::vector<std::string>& args);

// Runs the command. Throws tuf::Error at the first failure.
void run(const CommandLine& command_line);

}  // namespace tuf::cli
