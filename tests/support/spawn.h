// support/spawn.h: the test servers and tools that tests start as processes of their own
// (POSIX only): started from an argument list, with both outputs appended to a log file.
#pragma once

#include "support/file_text.h"

#include <fcntl.h>
#include <spawn.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace test_support {

// Starts argv[0] (a full path) with `argv`, this process's environment, standard input from
// `in` (empty: this process's own), and standard output and error appended to `log`.
// Returns its process id; throws std::runtime_error when it cannot be started.
inline pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& log,
                   const std::filesystem::path& in = {}) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!in.empty()) posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

}  // namespace test_support
