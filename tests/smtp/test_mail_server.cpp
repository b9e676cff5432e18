// smtp/test_mail_server.cpp: start, query and stop the SMTP test server.
#include "smtp/test_mail_server.h"

#include "support/spawn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

namespace test_mail {
namespace {

using test_support::read_file;
using test_support::spawn;

// Runs a script to its end, then starts a Python mail server, and lets tests read what that server
// recorded. The constructor polls for ready.json, which carries the two ports. After that, data
// comes through events.jsonl alone: events() rereads it from the start on each call,
// closed_sessions_since() polls events(), and of_kind() filters a result. A test takes
// events().size() as its mark before it delivers, since sessions opened earlier are left out.
const std::filesystem::path SCRIPTS = std::filesystem::path(QUILLHOLD_SOURCE_DIR) / "tests/smtp";

}  // namespace

Server::Server() {
  const auto log = m_dir / "server.log";
  pid_t ca = spawn({"/bin/sh", (SCRIPTS / "make_test_ca.sh").string(), m_dir.path().string()}, log);
  int status = 0;
  waitpid(ca, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("make_test_ca.sh failed: " + read_file(log));
  }
  m_pid = spawn({"/usr/bin/python3", (SCRIPTS / "smtp_test_server.py").string(),
                 (m_dir / "server.pem").string(), (m_dir / "server.key").string(),
                 (m_dir / "events.jsonl").string(), (m_dir / "ready.json").string()},
                log);
  const auto ready = m_dir / "ready.json";
  for (int i = 0; i < 300 && !std::filesystem::exists(ready); ++i) {
    // With WNOHANG, waitpid returns 0 while the server runs and its pid once it has ended, so a
    // failed start is reported at once, not after 300 waits of 100 ms.
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      throw std::runtime_error("SMTP test server ended: " + read_file(log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!std::filesystem::exists(ready)) {
    throw std::runtime_error("SMTP test server did not come up: " + read_file(log));
  }
  auto ports = nlohmann::json::parse(read_file(ready));
  m_port = ports.at("port");
  m_silent_port = ports.at("silent_port");
}

Server::~Server() {
  // kill(-1) would signal every process this user may signal, hence the check. The wait reaps the
  // child and delays the removal of m_dir, destroyed after this body, until the server has ended.
  if (m_pid > 0) {
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
  }
}

std::vector<nlohmann::json> Server::events() const {
  std::vector<nlohmann::json> events;
  std::ifstream in(m_dir / "events.jsonl");
  std::string line;
  // A line still being written has no line feed yet; it is read next time.
  while (std::getline(in, line) && !in.eof()) events.push_back(nlohmann::json::parse(line));
  return events;
}

std::vector<nlohmann::json> Server::closed_sessions_since(std::size_t mark,
                                                          std::size_t sessions) const {
  for (int attempt = 0; attempt < 300; ++attempt) {
    auto all = events();
    // The clamp keeps the iterator inside the vector: with 3 events and a mark of 5 the range
    // starts at end() and is empty.
    std::vector<nlohmann::json> recent(all.begin() + std::min(mark, all.size()), all.end());
    std::set<int> opened, closed;
    for (const auto& e : recent) {
      if (e["event"] == "CONNECT") opened.insert(e["session"].get<int>());
      if (e["event"] == "CLOSE") closed.insert(e["session"].get<int>());
    }
    if (opened.size() >= sessions && closed.size() >= opened.size()) {
      std::vector<nlohmann::json> mine;
      for (const auto& e : recent) {
        // A session opened before the mark may still write after it; its number is not in
        // `opened`, so those events are dropped.
        if (opened.count(e["session"].get<int>())) mine.push_back(e);
      }
      return mine;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error("the SMTP test server saw no closed session after event " +
                           std::to_string(mark));
}

std::vector<nlohmann::json> of_kind(const std::vector<nlohmann::json>& events,
                                    const std::string& event) {
  std::vector<nlohmann::json> found;
  for (const auto& e : events) {
    if (e["event"] == event) found.push_back(e);
  }
  return found;
}

int unused_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The address holds port 0, so bind lets the system pick a free port and getsockname reads it
  // back.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot find an unused loopback port");
  }
  close(fd);
  return ntohs(address.sin_port);
}

}  // namespace test_mail
