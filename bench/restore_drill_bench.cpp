// The restore drill against a plain restore of the same files followed by sha256sum, side by
// side on one repository per snapshot size, with Debian's restic. The snapshot holds 10,000
// files of 4 KB; larger snapshots add hard links to them (restic lists each as a file of its
// own), so that 200,000 listed files need no more disk. The drill runs in a child process of
// its own, whose peak resident memory (VmHWM, restic's processes not counted) is printed.
#include "app/care/drill.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr int DISTINCT = 10'000;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// The data: DISTINCT files of 4 KB in 100 folders, then hard links up to `listed`.
void make_data(const fs::path& data, int listed) {
  std::mt19937 random(30);
  std::string content(4096, '\0');
  for (int i = 0; i < DISTINCT; ++i) {
    const fs::path dir = data / fmt::format("d{:03}", i % 100);
    fs::create_directories(dir);
    for (char& c : content) c = static_cast<char>(random());
    std::ofstream(dir / fmt::format("f{:05}.bin", i), std::ios::binary) << content;
  }
  for (int i = DISTINCT; i < listed; ++i) {
    const fs::path dir = data / fmt::format("l{:03}", (i / 1000) % 1000);
    fs::create_directories(dir);
    const int target = i % DISTINCT;
    fs::create_hard_link(data / fmt::format("d{:03}", target % 100) / fmt::format("f{:05}.bin", target),
                         dir / fmt::format("h{:06}.bin", i));
  }
}

long peak_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

struct Drilled {
  app::DrillResult result;
  double seconds = 0;
  long peak = 0;
  std::vector<std::string> files;
};

// The drill in a child process; its result comes back through a file.
Drilled drill_in_child(const app::RepoRecord& repo, const fs::path& scratch) {
  const fs::path out = scratch / "drilled.json";
  std::fflush(nullptr);  // nothing buffered is written twice
  const pid_t child = ::fork();
  if (child == 0) {
    app::DrillSettings settings;
    settings.host = "bench";
    settings.policy.interval_hours = 24;
    settings.target = scratch / "drill";
    settings.seed = 30;
    const auto start = std::chrono::steady_clock::now();
    const app::DrillResult result = app::run_drill(repo, settings);
    const double took = seconds_since(start);
    Json report = {{"result", static_cast<int>(result.result)}, {"seconds", took},
                   {"bytes", result.bytes}, {"files", result.compared}, {"peak_kb", peak_kb()},
                   {"cause", result.cause}};
    std::ofstream(out) << report.dump();
    std::fflush(nullptr);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  const Json report = Json::parse(std::ifstream(out));
  Drilled drilled;
  drilled.result.result = static_cast<app::DrillResult::Result>(report["result"].get<int>());
  drilled.result.bytes = report["bytes"];
  drilled.result.cause = report["cause"];
  drilled.seconds = report["seconds"];
  drilled.peak = report["peak_kb"];
  drilled.files = report["files"].get<std::vector<std::string>>();
  return drilled;
}

// The administrator's script: restore the same files, then sha256sum both copies.
double by_hand(const std::string& repo, const fs::path& scratch, const std::vector<std::string>& files) {
  const fs::path target = scratch / "by-hand";
  fs::remove_all(target);
  std::string restore = "/usr/bin/restic -q -r " + quoted(repo) + " restore latest --host bench --target " +
                        quoted(target.string());
  std::string sums = "sha256sum";
  for (const auto& file : files) {
    restore += " --include " + quoted(file);
    sums += " " + quoted((target / fs::path(file).relative_path()).string()) + " " + quoted(file);
  }
  const auto start = std::chrono::steady_clock::now();
  run(restore);
  run(sums + " >/dev/null");
  const double took = seconds_since(start);
  fs::remove_all(target);
  return took;
}

// restic's listing of the snapshot alone, as the drill must read it before it can pick: the
// part of the drill's work that the administrator's script, which knows its files, does not do.
double listing(const std::string& repo) {
  const auto start = std::chrono::steady_clock::now();
  run("/usr/bin/restic -q -r " + quoted(repo) + " ls --json latest --host bench >/dev/null");
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::stoi(argv[i]));
  if (sizes.empty()) sizes = {10'000, 200'000};
  const fs::path scratch = fs::temp_directory_path() / fmt::format("quillhold-drill-bench-{}", ::getpid());
  fs::create_directories(scratch / "work");
  fs::create_symlink("/usr/bin/restic", scratch / "work" / "quillhold_linux_64");
  ::setenv("RESTIC_PASSWORD", "bench", 1);
  ::setenv("RESTIC_CACHE_DIR", (scratch / "cache").c_str(), 1);
  // "list s": restic's listing alone; "to both": the drill against the listing and the script
  // together, so what the drill adds of its own.
  fmt::print("{:>9} {:>9} {:>9} {:>9} {:>9} {:>9} {:>7} {:>9} {:>10}\n", "listed", "drill s",
             "hand s", "ratio", "list s", "to both", "files", "bytes", "peak KiB");
  for (int listed : sizes) {
    const fs::path data = scratch / fmt::format("data-{}", listed);
    const std::string repo = (scratch / fmt::format("repo-{}", listed)).string();
    make_data(data, listed);
    run("/usr/bin/restic -q init -r " + quoted(repo));
    run("/usr/bin/restic -q backup --host bench -r " + quoted(repo) + " " + quoted(data.string()));
    const Json record = {{"REPO_NAME", "Bench"}, {"REPO_URL", repo}, {"RESTIC_PASSWORD", "bench"},
                         {"RESTIC_PACK_SIZE", "16"}, {"REPO_BACKEND", "LOCAL"},
                         {"FILES_TO_BACKUP", data.string()}};
    fs::current_path(scratch / "work");
    const app::RepoRecord repo_record(record);
    // A warm-up of each, so that both find the repository in the page cache.
    drill_in_child(repo_record, scratch);
    const Drilled drilled = drill_in_child(repo_record, scratch);
    if (drilled.result.result != app::DrillResult::Result::passed)
      throw std::runtime_error("the drill did not pass: " + drilled.result.cause);
    by_hand(repo, scratch, drilled.files);
    const double hand = by_hand(repo, scratch, drilled.files);
    const double list = listing(repo);
    fmt::print("{:>9} {:>9.2f} {:>9.2f} {:>8.2f}x {:>9.2f} {:>8.2f}x {:>7} {:>9} {:>10}\n", listed,
               drilled.seconds, hand, drilled.seconds / hand, list, drilled.seconds / (list + hand),
               drilled.files.size(), drilled.result.bytes, drilled.peak);
    std::fflush(stdout);
    fs::remove_all(data);
    fs::remove_all(repo);
  }
  fs::current_path(fs::temp_directory_path());
  fs::remove_all(scratch);
  return 0;
}
