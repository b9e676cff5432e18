// deploy/release_tool.cpp: quillhold-release, the command line that publishes releases in
// the update repository.
#include "release_repository.h"

#include "tuf/error.h"

#include <exception>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Goes to standard output with exit status 0 for -h and --help, and to standard error after the
// message of a UsageError. The text is kept by hand, so a new command or option must be added here
// as well as in COMMANDS or OPTIONS.
constexpr const char* USAGE = R"(usage: quillhold-release [--repo DIR] COMMAND [options]

Commands:
  init [--threshold ROLE=N]... [--expires ROLE=DAYS]...
        create the repository: N fresh ed25519 keys per role (default 1), threshold N
  add TREE --version V [--change TEXT]... [--changes-file FILE] [--name APP]
      [--rollout PERCENT]
        pack the packaged install tree TREE as APP-V.tar.gz (APP: Quillhold) and publish it,
        with --rollout to PERCENT % of the installations only (0 to 100; default all)
  rollout V PERCENT [--name APP]
        offer the published release APP-V.tar.gz to PERCENT % of the installations;
        installations admitted before stay admitted when the share widens
  sign  sign new snapshot and timestamp versions
  rotate ROLE
        replace the keys of ROLE (root, targets, snapshot or timestamp)
  renew [--within DAYS]
        re-sign every role that expires within DAYS (default 3)
  status
        print versions, expiry, thresholds, key ids and releases

Options:
  --repo DIR    the update repository; defaults to REPO_DIR of deploy/repo_settings
                in the source tree
  -h, --help    show this text
  --version     show the version

Example:
  quillhold-release --repo /srv/updates init
  quillhold-release --repo /srv/updates add stage/Quillhold --version 6.1 --change "Neu: ..."

Private keys live in DIR/keys (mode 0600); serve only DIR/metadata and DIR/targets.
Exit status: 0 done, 1 the command failed, 2 the command line is wrong.
)";

// A command line that the tool cannot take: said with the usage, exit status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The options any command takes, each with a value.
const std::set<std::string> OPTIONS = {"repo",   "threshold",    "expires", "version", "change",
                                       "changes-file", "name",  "within",  "rollout"};

// The command line after splitting: positional[0] is the command and its operands start at index
// 1. The multimap keeps every value of a repeated option such as --change.
struct Arguments {
  std::vector<std::string> positional;
  std::multimap<std::string, std::string> options;

  // An empty result means the option was not given; an option given with an empty value yields an
  // empty string instead, so value_or() defaults do not apply to it.
  std::optional<std::string> one(const std::string& name) const {
    auto it = options.find(name);
    if (it == options.end()) return std::nullopt;
    return it->second;
  }
  // Equal keys of a multimap stay in insertion order, so the values come back in the order of the
  // command line.
  std::vector<std::string> all(const std::string& name) const {
    std::vector<std::string> values;
    for (auto [it, end] = options.equal_range(name); it != end; ++it) values.push_back(it->second);
    return values;
  }
};

// Splits "rollout 6.1 25 --name App" into the positionals rollout, 6.1, 25 and the option
// name=App. Options may stand before or after the command. Whether an option suits the command is
// not checked here.
Arguments parse(int argc, char** argv) {
  Arguments args;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (word.rfind("--", 0) == 0) {
      // The whole word after the dashes must be a known name, so "--name=App" is refused: a value
      // has to be a word of its own.
      if (!OPTIONS.count(word.substr(2))) throw UsageError("unknown option " + word);
      if (i + 1 >= argc) throw UsageError(word + " needs a value");
      // Advancing i takes the next word as the value even when it begins with dashes, and keeps
      // the loop from reading it again.
      args.options.emplace(word.substr(2), argv[++i]);
    } else {
      args.positional.push_back(word);
    }
  }
  return args;
}

// Accepts what std::stoi reads, provided it uses up the whole text: "3d" stops at end 1 of size 2
// and is refused, while "-3" passes. Ranges are left to the callers.
int whole_number(const std::string& text, const char* what) {
  std::size_t end = 0;
  int value = 0;
  try {
    value = std::stoi(text, &end);
  } catch (const std::logic_error&) {
    // std::stoi throws for text without a number and for one too large for int; an end of 0 then
    // sends both to the error below.
    end = 0;
  }
  // Empty text needs its own test, since end and size would both be 0 and look like a full match.
  if (text.empty() || end != text.size())
    throw UsageError(std::string(what) + ": a whole number expected, got " + text);
  return value;
}

// Turns items such as "root=2" into {root: 2}. A role given twice keeps its last number, and role
// names are passed on unchecked. No items give an empty map, which leaves every role at its
// default.
std::map<std::string, int> role_numbers(const std::vector<std::string>& items, const char* what) {
  std::map<std::string, int> numbers;
  for (const std::string& item : items) {
    auto eq = item.find('=');
    if (eq == std::string::npos) throw UsageError(std::string(what) + ": ROLE=N expected, got " + item);
    numbers[item.substr(0, eq)] = whole_number(item.substr(eq + 1), what);
  }
  return numbers;
}

// Takes the first REPO_DIR= line, its value verbatim. A settings file that cannot be opened yields
// no lines and so ends in the same error as one without the entry.
std::filesystem::path default_repo() {
  const std::filesystem::path deploy = QUILLHOLD_DEPLOY_DIR;
  std::ifstream in(deploy / "repo_settings");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("REPO_DIR=", 0) == 0) {
      std::filesystem::path dir = line.substr(9);
      // A relative value counts from the deploy directory, not the working directory: with
      // /src/deploy, "../updates" becomes /src/updates.
      return dir.is_absolute() ? dir : (deploy / dir).lexically_normal();
    }
  throw std::runtime_error((deploy / "repo_settings").string() + ": no REPO_DIR; give --repo");
}

// The --change texts come first, then the file's non-empty lines, each one a change.
std::vector<std::string> changes_of(const Arguments& args) {
  std::vector<std::string> changes = args.all("change");
  if (auto file = args.one("changes-file")) {
    std::ifstream in(*file);
    if (!in) throw std::runtime_error(*file + ": cannot read");
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) changes.push_back(line);
  }
  return changes;
}

// The reference points into args, which must outlive it.
const std::string& positional(const Arguments& args, std::size_t index, const char* what) {
  if (args.positional.size() <= index) throw UsageError(std::string(what) + " missing");
  return args.positional[index];
}

// A share of installations: a whole number from 0 to 100, written in digits only.
int percentage(const std::string& text) {
  // The limit of three characters keeps std::stoi below from overflowing. Signs and spaces are
  // refused, though whole_number() would take them; leading zeros pass, so "007" is 7.
  const bool digits = !text.empty() && text.size() <= 3 &&
                      text.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || std::stoi(text) > 100)
    throw std::runtime_error("rollout: \"" + text + "\" is not a whole number from 0 to 100");
  return std::stoi(text);
}

// No value differs from 100: the release is then listed without a rollout share.
std::optional<int> rollout_of(const Arguments& args) {
  if (auto text = args.one("rollout")) return percentage(*text);
  return std::nullopt;
}

using Command = std::function<void(const std::filesystem::path&, const Arguments&)>;

// main() finds the handler by the first positional. Handlers report failure only by throwing,
// which main() turns into the exit status.
const std::map<std::string, Command> COMMANDS = {
    {"init",
     [](const std::filesystem::path& repo, const Arguments& args) {
       // Both maps are built before create() runs, so a malformed item fails before anything is
       // written.
       release::Repository::create(repo, role_numbers(args.all("threshold"), "--threshold"),
                                   role_numbers(args.all("expires"), "--expires"));
       std::cout << "created " << repo.string() << "\n";
     }},
    {"add",
     [](const std::filesystem::path& repo, const Arguments& args) {
       auto version = args.one("version");
       if (!version) throw UsageError("add: --version missing");
       release::Repository r(repo);
       // Nothing is printed before the release is out: a refusal must not read "published".
       const std::string name =
           r.add_release(positional(args, 1, "add: TREE"), args.one("name").value_or("Quillhold"),
                         *version, changes_of(args), rollout_of(args));
       std::cout << "published " << name << "\n";
     }},
    {"rollout",
     [](const std::filesystem::path& repo, const Arguments& args) {
       const std::string& version = positional(args, 1, "rollout: VERSION");
       const int percent = percentage(positional(args, 2, "rollout: PERCENT"));
       // Must match the name add_release() gave the archive, so a release added with --name needs
       // the same --name here.
       const std::string name = args.one("name").value_or("Quillhold") + "-" + version + ".tar.gz";
       release::Repository(repo).set_rollout(name, percent);
       std::cout << "rolled out " << name << " to " << percent << "%\n";
     }},
    {"sign",
     [](const std::filesystem::path& repo, const Arguments&) {
       release::Repository(repo).sign_snapshot_and_timestamp();
     }},
    {"rotate",
     [](const std::filesystem::path& repo, const Arguments& args) {
       release::Repository(repo).rotate_keys(positional(args, 1, "rotate: ROLE"));
     }},
    {"renew",
     [](const std::filesystem::path& repo, const Arguments& args) {
       int days = whole_number(args.one("within").value_or("3"), "--within");
       // The roles are printed only after renew() has returned; when none was due, nothing is
       // printed.
       for (const auto& role : release::Repository(repo).renew(days))
         std::cout << "renewed " << role << "\n";
     }},
    {"status",
     [](const std::filesystem::path& repo, const Arguments&) {
       std::cout << release::Repository(repo).describe();
     }},
};

// Every command but init needs a repository; without one, the tool says how to make it.
void require_repository(const std::filesystem::path& repo) {
  if (std::filesystem::exists(repo / "metadata" / "root.json")) return;
  throw std::runtime_error(repo.string() + ": cannot read metadata/root.json: no update "
                           "repository here yet; create one with: quillhold-release --repo " +
                           repo.string() + " init");
}

}  // namespace

int main(int argc, char** argv) {
  // -h and --help anywhere; --version before the command, since add takes a --version V.
  bool command_seen = false;
  // This pass runs before parse(), so help and version are shown even when the rest of the command
  // line is wrong.
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "-h" || word == "--help") {
      std::cout << USAGE;
      return 0;
    }
    if (word == "--version" && !command_seen) {
      std::cout << "quillhold-release " << QUILLHOLD_TOOL_VERSION << "\n";
      return 0;
    }
    // Skipping the value keeps "--repo DIR" from counting DIR as the command, and a change text of
    // "-h" from asking for help.
    if (word.rfind("--", 0) == 0) ++i;  // its value
    else command_seen = true;
  }
  try {
    Arguments args = parse(argc, argv);
    if (args.positional.empty()) throw UsageError("no command");
    auto command = COMMANDS.find(args.positional[0]);
    if (command == COMMANDS.end()) throw UsageError("unknown command " + args.positional[0]);
    // Resolved after the command is known, and the settings file is read only without --repo.
    std::filesystem::path repo = args.one("repo") ? std::filesystem::path(*args.one("repo"))
                                                  : default_repo();
    if (command->first != "init") require_repository(repo);
    command->second(repo, args);
    return 0;
  } catch (const UsageError& error) {
    // UsageError is itself a std::exception, so this handler has to stand before the general one.
    std::cerr << "quillhold-release: " << error.what() << "\n\n" << USAGE;
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "quillhold-release: " << error.what();
    try {
      // Throws the cause attached by std::throw_with_nested, if there is one, so that it is added
      // to the same line; otherwise it does nothing.
      std::rethrow_if_nested(error);
    } catch (const std::exception& cause) {
      std::cerr << ": " << cause.what();
    }
    std::cerr << "\n";
    return 1;
  }
}
