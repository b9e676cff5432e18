// app/bad_version.cpp: the record of the version found bad, kept as a small
// JSON file.
#include "app/bad_version.h"

#include "files/temp_file.h"
#include "update/version.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace app {

std::optional<BadVersion> read_bad_version(const std::filesystem::path &file) {
  std::ifstream in(file, std::ios::binary);
  // A failed open counts as "no record" only when exists() answers false without an error. A file
  // that is there but cannot be opened, or a path that cannot be examined, throws instead, so a
  // kept record is not mistaken for an absent one.
  if (!in) {
    std::error_code error;
    if (!std::filesystem::exists(file, error) && !error)
      return std::nullopt;
    throw std::runtime_error(file.string() + " kann nicht gelesen werden");
  }
  std::ostringstream text;
  text << in.rdbuf();
  // Broken JSON, an absent member and a member of the wrong type all throw types derived from
  // json::exception, so the one handler below covers them.
  try {
    const auto record = nlohmann::json::parse(text.str());
    BadVersion bad;
    bad.version = record.at("version").get<std::string>();
    bad.reason = record.at("reason").get<std::string>();
    // Stored as whole seconds since the epoch; a fraction of a second is lost between writing and
    // reading.
    bad.at = std::chrono::system_clock::time_point(
        std::chrono::seconds(record.at("found_at").get<long long>()));
    return bad;
  } catch (const nlohmann::json::exception &error) {
    throw std::runtime_error(
        file.string() +
        " ist keine gültige Angabe einer verworfenen Version: " + error.what());
  }
}

void record_bad_version(const std::filesystem::path &file,
                        const std::string &version, const std::string &reason,
                        std::chrono::system_clock::time_point now) {
  const nlohmann::json record = {
      {"version", version},
      {"reason", reason},
      {"found_at",
       std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch())
           .count()},
  };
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
  // The order of versions decides only when both texts parse; otherwise just the identical text is
  // refused. The comparison is strict, so the bad version itself is held back too.
  const auto offered_version = update::parse_version(offered);
  const auto bad_version = update::parse_version(bad->version);
  if (!offered_version || !bad_version)
    return offered != bad->version;
  return *offered_version > *bad_version;
}

} // namespace app
