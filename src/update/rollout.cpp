// update/rollout.cpp: the share in the signed metadata, the installation id and the
// decision that keeps every admitted installation admitted as the share widens.
#include "update/rollout.h"

#include "update/error.h"
#include "files/temp_file.h"
#include "text/printable.h"
#include "tuf/hashing.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <fstream>

namespace update {
namespace {

constexpr std::size_t ID_BYTES = 16;
constexpr unsigned BUCKETS = 10000;
constexpr std::size_t MAX_SHOWN = 40;  // of a bad share, in a DEBUG line

bool is_id(std::string_view text) {
  return text.size() == 2 * ID_BYTES &&
         std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The id in `file` when it holds one (a final line end allowed); why not otherwise.
std::optional<std::string> read_id(const std::filesystem::path& file, std::string& problem) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    problem = "no installation id in " + file.string() + " yet";
    return std::nullopt;
  }
  // More than an id and a line end is not an id: nothing more needs reading.
  std::string text(2 * ID_BYTES + 3, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.ends_with('\n')) text.pop_back();
  if (is_id(text)) return text;
  problem = "installation id in " + file.string() + " is unreadable";
  return std::nullopt;
}

}  // namespace

RolloutShare rollout_share(const nlohmann::ordered_json& custom) {
  if (!custom.is_object()) return {100, {}};
  auto value = custom.find(ROLLOUT_KEY);
  if (value == custom.end()) return {100, {}};
  // A signed integer type and an unsigned one are both whole numbers; a float, a string
  // or a boolean is not.
  if (value->is_number_integer()) {
    if (value->is_number_unsigned() ? value->get<std::uint64_t>() <= 100
                                    : value->get<std::int64_t>() >= 0 &&
                                          value->get<std::int64_t>() <= 100)
      return {value->get<int>(), {}};
  }
  std::string shown =
      value->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  if (shown.size() > MAX_SHOWN) shown = shown.substr(0, MAX_SHOWN) + "...";
  return {std::nullopt, std::string(ROLLOUT_KEY) + " " + text::printable(shown) +
                            " is not a whole number from 0 to 100"};
}

unsigned rollout_bucket(std::string_view id, std::string_view version) {
  std::string input;
  input.reserve(id.size() + 1 + version.size());
  input.append(id).append(":").append(version);
  const std::string digest = tuf::hash_hex("sha256", input);
  std::uint64_t number = 0;
  for (char c : digest.substr(0, 16))
    number = number << 4 | static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  return static_cast<unsigned>(number % BUCKETS);
}

bool rollout_admits(std::string_view id, std::string_view version, int percent) {
  return percent > 0 &&
         rollout_bucket(id, version) < static_cast<unsigned>(percent) * (BUCKETS / 100);
}

std::string new_installation_id() {
  std::array<unsigned char, ID_BYTES> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    throw Error("no random bytes for an installation id");
  return tuf::to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string installation_id(const std::filesystem::path& file,
                            const std::function<void(const std::string&)>& debug) {
  std::string problem;
  if (auto id = read_id(file, problem)) return *id;
  std::string id = new_installation_id();
  std::error_code ignored;  // a directory that cannot be made fails the write, which says so
  std::filesystem::create_directories(file.parent_path(), ignored);
  files::write_file_atomically(file, id + "\n");
  if (debug) debug(problem + "; drew a new one");
  return id;
}

std::function<bool(const Release&)> rollout_admission(
    std::function<std::string()> id, std::function<void(const std::string&)> debug) {
  return [id = std::move(id), debug = std::move(debug),
          known = std::optional<std::string>()](const Release& release) mutable {
    const RolloutShare share = rollout_share(release.custom);
    if (!share.percent) {
      if (debug) debug("not offering " + text::printable(release.target.path) + ": " +
                       share.problem);
      return false;
    }
    if (*share.percent == 100) return true;
    if (*share.percent > 0) {
      if (!known) known = id();
      if (rollout_admits(*known, release.version.text, *share.percent)) return true;
    }
    if (debug)
      debug(text::printable(release.target.path) + " is rolled out to " +
            std::to_string(*share.percent) + "% of installations, not yet to this one");
    return false;
  };
}

}  // namespace update
