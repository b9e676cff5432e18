// stream_bench: lines per second of the echo path (split, decode, notation) without pipes.
// The side-by-side comparison with jq on the built service is bench/stream_vs_jq.sh.
#include "app/restic_output.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Builds `lines` newline-terminated JSON status records whose values depend only on the line
// index, so each run measures the same bytes. For i = 7 the record has seconds_elapsed 0,
// percent_done 0.100007, files_done 21 and bytes_done 28672, and no current_files, since 7 is not
// a multiple of 3.
std::string make_stream(int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) {
    text += R"({"message_type":"status","seconds_elapsed":)" + std::to_string(i / 100) +
            R"(,"percent_done":0.)" + std::to_string(100000 + i) +
            R"(,"total_files":250000,"files_done":)" + std::to_string(i * 3) +
            R"(,"total_bytes":98765432100,"bytes_done":)" + std::to_string(i * 4096L);
    if (i % 3 == 0) text += R"(,"current_files":["/home/user/Dokumente/Übersicht 2026.xlsx"])";
    text += "}\n";
  }
  return text;
}

void BM_EchoStream(benchmark::State& state) {
  const int lines = 10000;
  std::string stream = make_stream(lines);
  std::string echo;
  app::RecordReader reader;
  for (auto _ : state) {
    app::LineSplitter splitter;
    echo.clear();
    auto on_line = [&](std::string_view line) {
      app::append_echo(echo, reader.read(line));
      // Dropping the text once it passes 64 KiB keeps the buffer small however long the stream is.
      if (echo.size() > 65536) echo.clear();
    };
    // Chunks are cut every 65536 bytes without regard to line ends, so the splitter also has to
    // join lines that span two feeds.
    for (std::size_t at = 0; at < stream.size(); at += 65536)
      splitter.feed(std::string_view(stream).substr(at, 65536), on_line);
    splitter.finish(on_line);
    benchmark::DoNotOptimize(echo.data());
  }
  state.SetItemsProcessed(state.iterations() * lines);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_EchoStream)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
