// app/run_options.cpp: LOW_PRIORITY and USE_FS_SNAPSHOT, read and checked.
#include "app/run_options.h"

#include "text/notation.h"

namespace app {
namespace {

using Json = nlohmann::ordered_json;

const Json NO_VALUE = nullptr;

const Json& member(const Json& object, const char* key) {
  if (!object.is_object()) return NO_VALUE;
  auto it = object.find(key);
  return it == object.end() ? NO_VALUE : *it;
}

// The sentence for `key` holding `value`, which is neither absent, null nor a boolean.
std::optional<std::string> not_boolean(const Json& value, const char* key,
                                       const char* meaning) {
  if (value.is_null() || value.is_boolean()) return std::nullopt;
  return std::string(key) + " muss true oder false sein, ist aber " + text::to_notation(value) +
         "; " + meaning;
}

}  // namespace

bool low_priority(const Json& config, const RepoRecord& repo) {
  const Json& own = member(repo.document(), "LOW_PRIORITY");
  if (own.is_boolean()) return own.get<bool>();
  const Json& top = member(config, "LOW_PRIORITY");
  return top.is_boolean() && top.get<bool>();
}

bool use_fs_snapshot(const RepoRecord& repo, Platform platform) {
  const Json& value = member(repo.document(), "USE_FS_SNAPSHOT");
  return platform == Platform::windows && value.is_boolean() && value.get<bool>();
}

std::vector<std::string> run_option_problems(const RepoRecord& repo, Platform platform) {
  std::vector<std::string> problems;
  const Json& snapshot = member(repo.document(), "USE_FS_SNAPSHOT");
  if (auto problem = not_boolean(snapshot, "USE_FS_SNAPSHOT", "das Backup läuft ohne Schattenkopie."))
    problems.push_back(*problem);
  else if (snapshot == true && platform != Platform::windows)
    problems.push_back(
        "USE_FS_SNAPSHOT (Schattenkopien) gibt es nur unter Windows; das Backup läuft ohne.");
  if (auto problem = not_boolean(member(repo.document(), "LOW_PRIORITY"), "LOW_PRIORITY",
                                 "es gilt der Wert der obersten Ebene."))
    problems.push_back(*problem);
  return problems;
}

std::optional<std::string> top_run_option_problem(const Json& config) {
  auto problem = not_boolean(member(config, "LOW_PRIORITY"), "LOW_PRIORITY",
                             "restic läuft mit normaler Priorität.");
  if (!problem) return std::nullopt;
  return "Oberste Ebene der Konfiguration: " + *problem;
}

}  // namespace app
