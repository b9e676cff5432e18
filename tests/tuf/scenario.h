// tests/tuf/scenario.h: a signed repository served over loopback and a client for it.
#pragma once

#include "repo_builder.h"
#include "support/scratch_dir.h"
#include "test_server.h"

#include "tuf/client.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tuf_test {

using test_support::ScratchDir;

// scratch/repo is published (root version 1, empty targets) and served by serve.py;
// scratch/client/metadata is initialised with 1.root.json.
struct Scenario {
  explicit Scenario(bool consistent_snapshot = false,
                    const std::vector<std::string>& server_args = {});

  tuf::Client client(const tuf::Limits& limits = {}) const;
  // The request paths the server saw since the last call, in order.
  std::vector<std::string> take_requests();
  // The message of the refresh's failure, or "" when it succeeded.
  std::string refresh_error(const tuf::Limits& limits = {}) const;
  // The client's target directory listing, sorted.
  std::vector<std::string> target_files() const;

  ScratchDir scratch;
  RepoBuilder repo;
  std::filesystem::path log;
  std::unique_ptr<TestServer> server;
  std::filesystem::path metadata_dir;
  std::filesystem::path target_dir;
};

// The whole message of `error`, nested causes joined with ": ".
std::string describe(const std::exception& error);

}  // namespace tuf_test
