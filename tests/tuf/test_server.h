// tests/tuf/test_server.h: the loopback static file server (serve.py) for client tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tuf_test {

// Runs serve.py over `dir` on 127.0.0.1 for the lifetime of the object. Move-only.
class TestServer {
 public:
  // `extra` are further serve.py arguments (--tls, --endless, --stall, --log).
  explicit TestServer(const std::filesystem::path& dir, std::vector<std::string> extra = {});
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  ~TestServer();
  // "http://127.0.0.1:<port>/" (or https with --tls).
  const std::string& url() const { return m_url; }

 private:
  int m_pid = -1;
  std::string m_url;
};

// Runs a shell command and throws std::runtime_error when it fails.
void run_shell(const std::string& command);

}  // namespace tuf_test
