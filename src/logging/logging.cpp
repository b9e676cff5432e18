// logging/logging.cpp: spdlog set-up: three loggers over one distributing sink.
#include "logging/logging.h"

#include "logging/console.h"
#include "logging/log_file.h"
#include "text/printable.h"

#include <cxxabi.h>

#include <fmt/chrono.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <vector>

namespace logging {
namespace {

// Upper-case level names (DEBUG, INFO, ERROR), as administrators know them from syslog.
class LevelFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name = msg.level == spdlog::level::err     ? "ERROR"
                            : msg.level == spdlog::level::info  ? "INFO"
                            : msg.level == spdlog::level::debug ? "DEBUG"
                                                                : "TRACE";
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

// The record's text with every character that is not printable escaped, line feeds kept: a
// terminal escape or a stray byte in a record never reaches a terminal, the journal or the
// file raw. A record keeps its own line feeds (a trace's causes); text that is not the
// service's own reaches a record through text::printable or trace(), which escape them too.
class PrintableText : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    m_text.clear();
    text::append_printable(m_text, std::string_view(msg.payload.data(), msg.payload.size()),
                           text::LineFeeds::keep);
    dest.append(m_text.data(), m_text.data() + m_text.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<PrintableText>();
  }

 private:
  std::string m_text;
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<LevelFlag>('*').add_flag<PrintableText>('&').set_pattern(
      "%Y-%m-%d %H:%M:%S,%e %* [%n] %&");
  return formatter;
}

// A record that the log file cannot take (a full disk) still reaches standard error; the
// failure itself is said there, in the log's layout, at most once a minute, so a full disk
// neither floods standard error nor goes unnoticed. Writing to the file resumes by itself
// when there is room again.
void report_output_failure(const std::string& what) {
  constexpr auto QUIET = std::chrono::minutes(1);
  static std::mutex lock;
  static std::chrono::steady_clock::time_point last;
  static bool reported = false;
  static std::size_t unreported = 0;
  std::lock_guard<std::mutex> guard(lock);
  auto now = std::chrono::steady_clock::now();
  if (reported && now - last < QUIET) {
    ++unreported;
    return;
  }
  auto wall = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()) % 1000;
  std::string line = fmt::format(
      "{:%Y-%m-%d %H:%M:%S},{:03} ERROR [quillhold] Ein Log-Eintrag konnte nicht in die "
      "Logdatei geschrieben werden: {}",
      fmt::localtime(std::chrono::system_clock::to_time_t(wall)), ms.count(), what);
  if (unreported > 0)
    line += fmt::format(" ({} weitere Fehler seit der letzten Meldung)", unreported);
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  reported = true;
  last = now;
  unreported = 0;
}

// The log file's sink: each record is formatted and written through a LogFile, which follows
// the path when the file has been rotated away.
class FollowingFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FollowingFileSink(LogFile file) : m_file(std::move(file)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    m_file.write(std::string_view(formatted.data(), formatted.size()));
  }
  // Every write goes straight to the system; nothing is buffered here.
  void flush_() override {}

 private:
  LogFile m_file;
};

struct State {
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks;
  std::shared_ptr<spdlog::sinks::sink> standard_error;
  std::shared_ptr<spdlog::logger> entry, service, root;
  std::vector<std::filesystem::path> files;  // added by add_file, each once
};

// Never destroyed: threads that outlive main() (the icon's, a job's at exit) may still log.
State& state() {
  static State& s = *new State([] {
    State st;
    st.sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
    auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    err->set_formatter(make_formatter());
    st.sinks->add_sink(err);
    st.standard_error = err;
    auto make = [&](const char* name) {
      auto logger = std::make_shared<spdlog::logger>(name, st.sinks);
      logger->set_level(spdlog::level::debug);
      logger->flush_on(spdlog::level::debug);
      logger->set_error_handler(report_output_failure);
      return logger;
    };
    st.entry = make("main");
    st.service = make("quillhold");
    st.root = make("root");
    return st;
  }());
  return s;
}

std::string demangled_name(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : "";
  std::free(demangled);
  return name;
}

void append_trace(std::string& text, const std::exception& e, int depth) {
  if (depth > 0) text += "\n  ";
  const std::string kind = failure_kind(demangled_name(e));
  if (!kind.empty()) text += kind + ": ";
  text::append_printable(text, e.what());
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& cause) {
    if (depth < 16) append_trace(text, cause, depth + 1);
  } catch (...) {
    text += "\n  unbekannter Fehler";
  }
}

// The failure's message and its causes', joined with ": ", each shown by text::printable.
void append_causes(std::string& text, const std::exception& e, int depth) {
  text::append_printable(text, e.what());
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& cause) {
    if (depth < 16) {
      text += ": ";
      append_causes(text, cause, depth + 1);
    }
  } catch (...) {
    text += ": unbekannter Fehler";
  }
}

}  // namespace

std::string failure_kind(std::string_view name) {
  // A nested cause is thrown as the standard library's wrapper around the class it names.
  constexpr std::string_view WRAPPER = "std::_Nested_exception<";
  while (name.size() > WRAPPER.size() && name.substr(0, WRAPPER.size()) == WRAPPER &&
         name.back() == '>') {
    name = name.substr(WRAPPER.size(), name.size() - WRAPPER.size() - 1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  }
  // The parts between "::" outside brackets; template arguments, ABI tags ("[abi:cxx11]")
  // and "(anonymous namespace)" are left out.
  std::vector<std::string> parts(1);
  int depth = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '<' || c == '[' || c == '(') ++depth;
    else if (c == '>' || c == ']' || c == ')') depth = depth > 0 ? depth - 1 : 0;
    else if (depth > 0) continue;
    else if (c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      parts.emplace_back();
      ++i;
    } else if (c != ' ') parts.back() += c;
  }
  if (parts.size() > 1 && parts.front() == "std") return "";
  return parts.back();
}

void init() {
  prepare_console();
  state();
}

spdlog::logger& entry() { return *state().entry; }
spdlog::logger& service() { return *state().service; }
spdlog::logger& root() { return *state().root; }

void set_threshold(Level level) {
  auto spd = level == Level::debug  ? spdlog::level::debug
             : level == Level::info ? spdlog::level::info
                                    : spdlog::level::err;
  for (auto* logger : {&entry(), &service(), &root()}) logger->set_level(spd);
}

void add_file(const std::filesystem::path& file) {
  // Start-up may reach the log level twice (a revert that failed goes on with the service's
  // own start), and each record must reach the file once.
  const auto path = std::filesystem::absolute(file).lexically_normal();
  auto& files = state().files;
  if (std::find(files.begin(), files.end(), path) != files.end()) return;
  auto sink = std::make_shared<FollowingFileSink>(LogFile(file));
  sink->set_formatter(make_formatter());
  state().sinks->add_sink(sink);
  files.push_back(path);
}

std::string trace(const std::exception& failure) {
  std::string text;
  append_trace(text, failure, 0);
  return text;
}

std::string trace(std::exception_ptr failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return trace(e);
  } catch (...) {
    return "unbekannter Fehler";
  }
  return "no exception";
}

std::string one_line(const std::exception& failure) {
  std::string text;
  append_causes(text, failure, 0);
  return text;
}

void error_with_trace(spdlog::logger& logger, std::string_view message,
                      std::exception_ptr failure) {
  logger.error("{}\n{}", message, trace(failure));
}

void out(std::string_view text) {
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void flush() {
  for (auto* logger : {&entry(), &service(), &root()}) logger->flush();
}

void close() {
  flush();
  // Dropping the file sinks closes their files (the distributing sink holds the only
  // reference); a record made meanwhile on another thread finishes first under its lock.
  state().sinks->set_sinks({state().standard_error});
}

}  // namespace logging
