// app/monitor/ping_recorder.cpp: start, query and stop the HTTPS ping recorder.
#include "app/monitor/ping_recorder.h"

#include "support/spawn.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>

namespace test_pings {
namespace {

using test_support::read_file;
using test_support::spawn;

// Runs a Python HTTPS server as a child process and talks to it through files in one scratch
// directory. The constructor has the certificates made first, then starts the server and reads its
// port from ready.json once that file appears. Marker files beside requests.jsonl switch its
// behaviour while it runs, and requests() reads that log afresh on each call, which wait_for()
// repeats until enough lines are there.
const std::filesystem::path SOURCE = QUILLHOLD_SOURCE_DIR;

}  // namespace

Recorder::Recorder() {
  const auto log = m_dir / "recorder.log";
  pid_t ca = spawn(
      {"/bin/sh", (SOURCE / "tests/smtp/make_test_ca.sh").string(), m_dir.path().string()}, log);
  int status = 0;
  waitpid(ca, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("make_test_ca.sh failed: " + read_file(log));
  m_pid = spawn({"/usr/bin/python3", (SOURCE / "tests/app/monitor/ping_recorder.py").string(),
                 (m_dir / "server.pem").string(), (m_dir / "server.key").string(),
                 (m_dir / "requests.jsonl").string(), (m_dir / "ready.json").string()},
                log);
  const auto ready = m_dir / "ready.json";
  // At most 300 waits of 100 ms, so about 30 seconds; ready.json ends the wait early.
  for (int i = 0; i < 300 && !std::filesystem::exists(ready); ++i) {
    // WNOHANG returns 0 while the child runs, so a server that dies at once is reported with its
    // log instead of after the full wait.
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      throw std::runtime_error("ping recorder ended: " + read_file(log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!std::filesystem::exists(ready))
    throw std::runtime_error("ping recorder did not come up: " + read_file(log));
  m_port = nlohmann::json::parse(read_file(ready)).at("port");
}

Recorder::~Recorder() {
  if (m_pid > 0) {
    kill(m_pid, SIGTERM);
    // Waiting reaps the child and keeps m_dir, destroyed after this body, in place until the
    // server has ended.
    waitpid(m_pid, nullptr, 0);
  }
}

std::string Recorder::base_url() const { return "https://localhost:" + std::to_string(m_port); }

void Recorder::set_answering(bool answering) {
  const auto down = m_dir / "requests.jsonl.down";
  if (answering)
    std::filesystem::remove(down);
  else
    std::ofstream(down) << "down\n";
}

void Recorder::release() { std::ofstream(m_dir / "requests.jsonl.release") << "release\n"; }

void Recorder::hold() { std::filesystem::remove(m_dir / "requests.jsonl.release"); }

std::vector<nlohmann::json> Recorder::requests() const {
  std::vector<nlohmann::json> found;
  std::ifstream in(m_dir / "requests.jsonl");
  std::string line;
  // A line still being written has no line feed yet; it is read next time.
  while (std::getline(in, line) && !in.eof()) found.push_back(nlohmann::json::parse(line));
  return found;
}

std::vector<nlohmann::json> Recorder::wait_for(std::size_t count,
                                               std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  auto found = requests();
  // The log is read once before the clock is looked at, so a limit of zero still returns what is
  // there.
  while (found.size() < count && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    found = requests();
  }
  return found;
}

std::vector<std::string> sequence(const std::vector<nlohmann::json>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests)
    out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
  return out;
}

}  // namespace test_pings
