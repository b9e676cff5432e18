// bench/tuf_refresh_bench.cpp: refresh and target search against 10,000 targets over loopback.
#include "scenario.h"

#include "tuf/client.h"
#include "tuf/metadata.h"
#include "tuf/trusted_metadata.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <fstream>

namespace {

constexpr int TARGET_COUNT = 10000;

std::string target_path(int i) { return "releases/quillhold-" + std::to_string(i) + ".tar.gz"; }

// One repository for every benchmark: 10,000 targets listed in the top-level targets role.
tuf_test::Scenario& scenario() {
  // Destroyed at exit, which also stops its server.
  static std::unique_ptr<tuf_test::Scenario> s = [] {
    auto made = std::make_unique<tuf_test::Scenario>();
    tuf_test::Json& targets = made->repo.signed_of("targets")["targets"];
    for (int i = 0; i < TARGET_COUNT; ++i) {
      targets[target_path(i)] = {
          {"length", 1000000 + i},
          {"hashes", {{"sha256", std::string(64, "0123456789abcdef"[i % 16])}}},
          {"custom", {{"version", std::to_string(i)}}}};
    }
    made->repo.bump("targets");
    made->repo.bump("snapshot");
    made->repo.bump("timestamp");
    made->repo.publish();
    return made;
  }();
  return *s;
}

void reset_to_root(const tuf_test::Scenario& s) {
  for (const char* role : {"timestamp", "snapshot", "targets"}) {
    std::filesystem::remove(s.metadata_dir / (std::string(role) + ".json"));
  }
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A first refresh: every role fetched, verified and stored.
void BM_FullRefresh10kTargets(benchmark::State& state) {
  auto& s = scenario();
  for (auto _ : state) {
    state.PauseTiming();
    reset_to_root(s);
    state.ResumeTiming();
    auto client = s.client();
    client.refresh();
    benchmark::DoNotOptimize(client.find_target(target_path(TARGET_COUNT - 1)));
  }
  state.counters["targets_bytes"] = static_cast<double>(
      std::filesystem::file_size(s.metadata_dir / "targets.json"));
  state.counters["peak_rss_KiB"] = static_cast<double>(peak_rss_kib());
}
BENCHMARK(BM_FullRefresh10kTargets)->Unit(benchmark::kMillisecond);

// A later refresh: the timestamp is unchanged, stored snapshot and targets are re-verified.
void BM_UnchangedRefresh10kTargets(benchmark::State& state) {
  auto& s = scenario();
  s.client().refresh();
  for (auto _ : state) {
    auto client = s.client();
    client.refresh();
    benchmark::DoNotOptimize(client.find_target(target_path(0)));
  }
  state.counters["peak_rss_KiB"] = static_cast<double>(peak_rss_kib());
}
BENCHMARK(BM_UnchangedRefresh10kTargets)->Unit(benchmark::kMillisecond);

// Parsing and signature check of the 10,000-target file alone, without the network.
void BM_VerifyTargets10k(benchmark::State& state) {
  auto& s = scenario();
  std::ifstream in(s.repo.metadata_dir() / "targets.json", std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  const tuf::Json root = tuf::Json::parse(s.repo.bytes_of("root"))["signed"];
  const tuf::RootMeta meta = tuf::parse_root(root, "root");
  for (auto _ : state) {
    tuf::Envelope envelope = tuf::parse_envelope(bytes, "targets.json");
    tuf::TargetsMeta targets = tuf::parse_targets(envelope.signed_part, "targets.json");
    tuf::verify_threshold(envelope, meta.keys, meta.roles.at("targets"), "targets.json");
    benchmark::DoNotOptimize(targets.targets.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_VerifyTargets10k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
