// tests/tuf/scenario.cpp: set-up of repository, server and client directories.
#include "scenario.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace tuf_test {

Scenario::Scenario(bool consistent_snapshot, const std::vector<std::string>& server_args)
    : repo(scratch.path() / "repo", consistent_snapshot),
      log(scratch.path() / "requests.log"),
      metadata_dir(scratch.path() / "client" / "metadata"),
      target_dir(scratch.path() / "client" / "targets") {
  repo.publish_root();
  repo.publish();
  tuf::Client::initialize(metadata_dir, repo.metadata_dir() / "1.root.json");
  std::vector<std::string> args{"--log", log.string()};
  args.insert(args.end(), server_args.begin(), server_args.end());
  server = std::make_unique<TestServer>(repo.dir(), args);
}

tuf::Client Scenario::client(const tuf::Limits& limits) const {
  return tuf::Client(metadata_dir, server->url() + "metadata/", server->url() + "targets/",
                     target_dir, limits);
}

std::vector<std::string> Scenario::take_requests() {
  std::vector<std::string> requests;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) requests.push_back(line);
  in.close();
  // Deleting the log makes the next call start empty. With no log present the loop reads nothing,
  // and remove() reports false instead of throwing.
  std::filesystem::remove(log);
  return requests;
}

std::string Scenario::refresh_error(const tuf::Limits& limits) const {
  try {
    client(limits).refresh();
    return "";
  } catch (const tuf::Error& error) {
    return describe(error);
  }
}

std::vector<std::string> Scenario::target_files() const {
  std::vector<std::string> names;
  // directory_iterator throws on a missing directory, and a client that never stored a target may
  // have none.
  if (!std::filesystem::exists(target_dir)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(target_dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string describe(const std::exception& error) {
  std::string text = error.what();
  try {
    // Does nothing when the error has no nested cause, which ends the recursion.
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    text += ": " + describe(cause);
  }
  return text;
}

}  // namespace tuf_test
