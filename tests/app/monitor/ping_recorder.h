// app/monitor/ping_recorder.h: a real HTTPS server on a loopback port that records the pings it gets
// (ping_recorder.py), with a certificate authority of its own (make_test_ca.sh).
#pragma once

#include "support/scratch_dir.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace test_pings {

// Starts the recorder; the destructor stops it. Throws std::runtime_error when it does not
// come up.
class Recorder {
 public:
  Recorder();
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  int port() const { return m_port; }
  // "https://localhost:PORT": the base of every ping URL (the certificate names localhost).
  std::string base_url() const;
  std::string ca_file() const { return (m_dir / "ca.pem").string(); }

  // Whether the recorder answers 200 (true, at first) or 503 to every request.
  void set_answering(bool answering);

  // Requests under /hold/ are recorded, then not answered until release(); hold() holds
  // them again (at first they are held).
  void release();
  void hold();

  // Every request recorded so far ({"method", "path", "content_type", "body"}), in order.
  std::vector<nlohmann::json> requests() const;
  // The requests once there are at least `count` (waits up to `limit`; then what there is).
  std::vector<nlohmann::json> wait_for(
      std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

 private:
  test_support::ScratchDir m_dir{"quillhold-pings-"};
  pid_t m_pid = -1;
  int m_port = 0;
};

// "METHOD PATH" of each request, for comparing sequences.
std::vector<std::string> sequence(const std::vector<nlohmann::json>& requests);

}  // namespace test_pings
