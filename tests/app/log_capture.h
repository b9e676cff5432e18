// tests/app/log_capture.h: what the service's logger writes while a test looks.
#pragma once

#include "logging/logging.h"

#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>

namespace app {

// Collects what the service's logger writes while it lives, one "level message" a line.
class LogCapture {
 public:
  LogCapture() : m_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(m_text)) {
    m_sink->set_pattern("%l %v");
    logging::service().sinks().push_back(m_sink);
  }
  ~LogCapture() {
    auto& sinks = logging::service().sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), m_sink), sinks.end());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text() const { return m_text.str(); }
  int count(const std::string& part) const {
    int n = 0;
    std::string all = text();
    for (auto at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) ++n;
    return n;
  }

 private:
  std::ostringstream m_text;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> m_sink;
};

}  // namespace app
