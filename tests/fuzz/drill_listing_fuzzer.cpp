// tests/fuzz/drill_listing_fuzzer.cpp: fuzz entry point for the lines of restic's ls --json
// that the restore drill samples (untrusted bytes from a child process). Oracles: a line that
// is JSON never makes the picking throw, and what it picks stays within FILES and MAX_MB;
// every time that rfc3339_ns reads comes back the same when written again in UTC.
#include "app/care/drill_sample.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// `ns` as restic writes a UTC time: "2027-01-04T21:38:18.123456789Z".
std::string utc_text(std::int64_t ns) {
  std::int64_t seconds = ns / 1'000'000'000, fraction = ns % 1'000'000'000;
  if (fraction < 0) {
    fraction += 1'000'000'000;
    --seconds;
  }
  std::int64_t days = seconds / 86400, rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // H. Hinnant's civil_from_days.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", y, m, d, rest / 3600,
                     rest / 60 % 60, rest % 60, fraction);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  if (auto ns = app::rfc3339_ns(line)) {
    // A leap second (:60) reads as the next second's first.
    if (line.size() > 18 && line.compare(17, 2, "60") != 0 && app::rfc3339_ns(utc_text(*ns)) != *ns)
      std::abort();
  }
  nlohmann::json node;
  try {
    node = nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  // Every file counts as unchanged, so that whatever the line says decides.
  app::DrillSample sample(2, 1000, app::Platform::linux, [](const std::string&) {
    return std::optional<files::FileFacts>();
  }, 1);
  app::DrillSample any(2, 1000, app::Platform::windows, [&](const std::string&) {
    return std::optional<files::FileFacts>(files::FileFacts{1, 0, std::nullopt});
  }, 1);
  for (int i = 0; i < 3; ++i) {
    sample.offer(node);
    any.offer(node);
  }
  long long bytes = 0;
  const auto picked = any.picked();
  for (const auto& file : picked) bytes += static_cast<long long>(file.facts.size);
  if (picked.size() > 2 || bytes > 1000 || !sample.picked().empty()) std::abort();
  return 0;
}
