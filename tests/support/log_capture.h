// tests/support/log_capture.h: what a logger writes while a test looks.
#pragma once

#include "logging/logging.h"

#include <spdlog/details/os.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace test_support {

// Collects the records of a logger (by default the service's) while it lives, each formatted
// with `pattern` (by default "level message", as "info Text"; "%L %v" gives "I Text").
// The logger's own level still decides what is written. Any thread may log while the test
// reads.
class LogCapture {
 public:
  explicit LogCapture(spdlog::logger& logger = logging::service(),
                      const std::string& pattern = "%l %v")
      : m_logger(logger), m_sink(std::make_shared<Sink>()) {
    m_sink->set_pattern(pattern);
    m_logger.sinks().push_back(m_sink);
  }
  ~LogCapture() {
    auto& sinks = m_logger.sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), m_sink), sinks.end());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Each record, without a line end.
  std::vector<std::string> records() const { return m_sink->records(); }
  // The records, each followed by a line feed.
  std::string text() const {
    std::string all;
    for (const auto& record : records()) all += record + "\n";
    return all;
  }
  // How often `part` occurs in text().
  int count(const std::string& part) const {
    int n = 0;
    std::string all = text();
    for (auto at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) ++n;
    return n;
  }
  void clear() { m_sink->clear(); }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<std::string> records() {
      std::lock_guard<std::mutex> guard(mutex_);
      return m_records;
    }
    void clear() {
      std::lock_guard<std::mutex> guard(mutex_);
      m_records.clear();
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t formatted;
      formatter_->format(msg, formatted);
      std::string record(formatted.data(), formatted.size());
      const std::string eol = spdlog::details::os::default_eol;
      if (record.size() >= eol.size() && record.compare(record.size() - eol.size(), eol.size(), eol) == 0)
        record.resize(record.size() - eol.size());
      m_records.push_back(std::move(record));
    }
    void flush_() override {}

   private:
    std::vector<std::string> m_records;
  };

  spdlog::logger& m_logger;
  std::shared_ptr<Sink> m_sink;
};

// A logger of the test's own, at DEBUG, for code that takes a logger, with the capture of
// what it writes.
struct CapturedLogger {
  explicit CapturedLogger(const std::string& pattern = "%l %v") : capture(logger, pattern) {
    logger.set_level(spdlog::level::debug);
  }
  spdlog::logger logger{"test"};
  LogCapture capture;
};

}  // namespace test_support
