// bench/log_file_bench.cpp: the cost of a log record in the file that follows its path (one
// stat per record) against spdlog's own file sink, flushed per record as the service's
// loggers are. Prints the ratio.
#include "logging/log_file.h"

#include <benchmark/benchmark.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

// As logging.cpp's sink: format, then LogFile::write.
class FollowingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FollowingSink(const std::filesystem::path& path) : m_file(path) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    m_file.write(std::string_view(formatted.data(), formatted.size()));
  }
  void flush_() override {}

 private:
  logging::LogFile m_file;
};

std::filesystem::path scratch_file(const char* name) {
  auto dir = std::filesystem::temp_directory_path() /
             ("quillhold-log-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir / name;
}

void run(benchmark::State& state, std::shared_ptr<spdlog::sinks::sink> sink) {
  spdlog::logger logger("bench", std::move(sink));
  logger.flush_on(spdlog::level::debug);
  for (auto _ : state)
    logger.info("Füge Repo {} zum Scheduler hinzu.", "Server Büro 1");
  state.SetItemsProcessed(state.iterations());
}

void SpdlogFileSink(benchmark::State& state) {
  run(state, std::make_shared<spdlog::sinks::basic_file_sink_mt>(
                 scratch_file("spdlog.log").string(), true));
}
BENCHMARK(SpdlogFileSink);

void FollowingFileSink(benchmark::State& state) {
  auto path = scratch_file("following.log");
  std::filesystem::remove(path);
  run(state, std::make_shared<FollowingSink>(path));
}
BENCHMARK(FollowingFileSink);

// Keeps the time per record of each benchmark for the ratio printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) m_ns[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> m_ns;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto old_sink = reporter.m_ns.find("SpdlogFileSink");
  auto following = reporter.m_ns.find("FollowingFileSink");
  if (old_sink != reporter.m_ns.end() && following != reporter.m_ns.end())
    std::printf("following file sink / spdlog file sink, time per record: %.2f\n",
                following->second / old_sink->second);
  std::filesystem::remove_all(scratch_file("x").parent_path());
  benchmark::Shutdown();
}
