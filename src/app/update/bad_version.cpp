// app/update/bad_version.cpp: the record of the version found bad, kept as a small
// JSON file.
#include "app/update/bad_version.h"

#include "app/update/record_file.h"
#include "files/temp_file.h"
#include "update/version.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <fstream>
#include <iterator>

namespace app {

std::optional<BadVersion> read_bad_version(const std::filesystem::path &file) {
  return read_record(file, "keine gültige Angabe einer verworfenen Version",
                     [](const nlohmann::json &record) {
                       BadVersion bad;
                       bad.version = record.at("version").get<std::string>();
                       bad.reason = record.at("reason").get<std::string>();
                       bad.at = from_unix_seconds(record.at("found_at").get<long long>());
                       if (record.value("kind", "") == "check") {
                         bad.kind = BadKind::failed_check;
                         bad.config_digest = record.value("config", "");
                       }
                       return bad;
                     });
}

void record_bad_version(const std::filesystem::path &file,
                        const std::string &version, const std::string &reason,
                        std::chrono::system_clock::time_point now,
                        BadKind kind, const std::string &config_digest) {
  nlohmann::json record = {
      {"version", version},
      {"reason", reason},
      {"found_at", unix_seconds(now)},
  };
  if (kind == BadKind::failed_check) {
    record["kind"] = "check";
    record["config"] = config_digest;
  }
  // Invalid UTF-8 in the reason (a child's output) is replaced, not a reason to
  // lose the record.
  files::write_file_atomically(
      file,
      record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
          "\n");
}

bool may_try_version(const std::optional<BadVersion> &bad,
                     const std::string &offered) {
  if (!bad)
    return true;
  const auto offered_version = update::parse_version(offered);
  const auto bad_version = update::parse_version(bad->version);
  if (!offered_version || !bad_version)
    return offered != bad->version;
  return *offered_version > *bad_version;
}

std::string config_digest(const std::filesystem::path &file) {
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return {};
  std::uint64_t hash = 14695981039346656037ull;
  for (std::istreambuf_iterator<char> it(in), end; it != end; ++it) {
    hash ^= static_cast<unsigned char>(*it);
    hash *= 1099511628211ull;
  }
  if (in.bad())
    return {};
  return fmt::format("{:016x}", hash);
}

bool still_holds_back(const BadVersion &bad,
                      std::chrono::system_clock::time_point now,
                      const std::string &current_digest) {
  if (bad.kind == BadKind::taken_back)
    return true;
  if (now - bad.at >= FAILED_CHECK_RETRY)
    return false;
  return current_digest == bad.config_digest;
}

} // namespace app
