// tests/tuf/test_server.cpp: spawning serve.py and reading the port it listens on.
#include "test_server.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

// Runs serve.py as a child process with its standard output on a pipe and builds the URL from the
// port it prints. The constructor returns only once the port is read, so url() can be used at
// once, and the destructor stops and reaps the child. The environment declared here is handed on
// to the child.
extern char** environ;

namespace tuf_test {

TestServer::TestServer(const std::filesystem::path& dir, std::vector<std::string> extra) {
  // -u keeps Python from buffering the port line, which would otherwise wait in the pipe's buffer.
  std::vector<std::string> args{"/usr/bin/python3", "-u",
                                std::string(QUILLHOLD_SOURCE_DIR) + "/tests/tuf/serve.py",
                                "--dir", dir.string()};
  bool tls = false;
  for (const std::string& arg : extra) tls = tls || arg == "--tls";
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  // These pointers reach into the strings of args, so args must not change from here until the
  // spawn.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  int rc = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    throw std::runtime_error("cannot start serve.py");
  }
  FILE* out = ::fdopen(pipe_fds[0], "r");
  int port = 0;
  // Blocks until the port line arrives. The parent has closed its own write end, so a child that
  // exits early gives end of file, not a hang.
  bool ok = out != nullptr && std::fscanf(out, "PORT %d", &port) == 1;
  if (out != nullptr) std::fclose(out);
  // The destructor does not run when a constructor throws, so the child is ended and reaped here.
  if (!ok) {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    throw std::runtime_error("serve.py did not report its port");
  }
  m_url = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + "/";
}

TestServer::~TestServer() {
  if (m_pid > 0) {
    ::kill(m_pid, SIGTERM);
    ::waitpid(m_pid, nullptr, 0);
  }
}

void run_shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace tuf_test
