// tuf/cli/command_line.cpp: parsing and running of the quillhold-tuf commands.
#include "tuf/cli/command_line.h"

#include "tuf/client.h"

#include <stdexcept>

namespace tuf::cli {
namespace {

// Turns the argument list into a checked CommandLine and carries out its command.
// parse_command_line takes option and value pairs first, then the command word, then its operand,
// and check_complete confirms that the options this command needs are there. run relies on that
// check and drives the update client. An empty string field means "not given" throughout, which is
// why empty option values are refused.
struct OptionSlot {
  const char* name;
  std::string CommandLine::*field;
};

constexpr OptionSlot SINGLE_OPTIONS[] = {
    {"--metadata-dir", &CommandLine::metadata_dir},
    {"--metadata-url", &CommandLine::metadata_url},
    {"--target-base-url", &CommandLine::target_base_url},
    {"--target-dir", &CommandLine::target_dir},
};

void require(const std::string& value, const char* option, const std::string& command) {
  if (value.empty()) throw std::invalid_argument(command + " needs " + option);
}

// The needs grow from command to command: init stops after the metadata directory, refresh also
// needs the metadata URL, and download needs everything.
void check_complete(const CommandLine& line) {
  require(line.metadata_dir, "--metadata-dir", line.command);
  if (line.command == "init") return;
  require(line.metadata_url, "--metadata-url", line.command);
  if (line.command == "refresh") return;
  require(line.target_base_url, "--target-base-url", line.command);
  require(line.target_dir, "--target-dir", line.command);
  if (line.target_names.empty()) throw std::invalid_argument("download needs --target-name");
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine line;
  std::size_t i = 0;
  // Steps over pairs, so a value may itself begin with "--"; the first argument in option position
  // without that prefix ends the loop and is the command.
  for (; i < args.size() && args[i].rfind("--", 0) == 0; i += 2) {
    const std::string& option = args[i];
    if (i + 1 >= args.size()) throw std::invalid_argument(option + " needs a value");
    const std::string& value = args[i + 1];
    if (value.empty()) throw std::invalid_argument(option + " needs a non-empty value");
    if (option == "--target-name") {
      line.target_names.push_back(value);
      continue;
    }
    bool known = false;
    for (const OptionSlot& slot : SINGLE_OPTIONS) {
      if (option != slot.name) continue;
      // A filled field proves an earlier use, since empty values were refused above.
      if (!(line.*slot.field).empty()) throw std::invalid_argument(option + " given twice");
      line.*slot.field = value;
      known = true;
    }
    if (!known) throw std::invalid_argument("unknown option " + option);
  }
  if (i >= args.size()) throw std::invalid_argument("no command (init, refresh or download)");
  line.command = args[i++];
  std::size_t operands = line.command == "init" ? 1 : 0;
  if (line.command != "init" && line.command != "refresh" && line.command != "download") {
    throw std::invalid_argument("unknown command " + line.command);
  }
  // For "--metadata-dir m init root.json", i is 3 here and 4 - 3 = 1 matches init's single
  // operand.
  if (args.size() - i != operands) {
    throw std::invalid_argument(line.command + (operands ? " takes one TRUSTED_ROOT_FILE"
                                                         : " takes no further arguments"));
  }
  if (operands) line.trusted_root_file = args[i];
  check_complete(line);
  return line;
}

void run(const CommandLine& line) {
  if (line.command == "init") {
    Client::initialize(line.metadata_dir, line.trusted_root_file);
    return;
  }
  Client client(line.metadata_dir, line.metadata_url, line.target_base_url, line.target_dir);
  client.refresh();
  for (const std::string& name : line.target_names) {
    auto info = client.find_target(name);
    // Targets are handled in order, so those before the missing one have already been downloaded.
    if (!info) throw Error("target \"" + name + "\": no role lists it");
    client.download_target(*info);
  }
}

}  // namespace tuf::cli
