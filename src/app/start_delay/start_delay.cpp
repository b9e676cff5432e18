// app/start_delay/start_delay.cpp: the offsets of the first runs.
#include "app/start_delay/start_delay.h"

#include "text/notation.h"

#include <cmath>
#include <cstdint>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace app {
namespace {

// FNV-1a over the bytes, then the finaliser of splitmix64 so that names that differ in one
// character land anywhere in the window.
std::uint64_t host_hash(std::string_view host) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (char c : host) {
    unsigned char byte = static_cast<unsigned char>(c);
    // Only A to Z are folded, by byte value and not by locale, so "PC1" and "pc1" hash alike on
    // every system.
    if (byte >= 'A' && byte <= 'Z') byte = static_cast<unsigned char>(byte - 'A' + 'a');
    hash = (hash ^ byte) * 0x100000001b3ULL;
  }
  hash = (hash ^ (hash >> 30)) * 0xbf58476d1ce4e5b9ULL;
  hash = (hash ^ (hash >> 27)) * 0x94d049bb133111ebULL;
  return hash ^ (hash >> 31);
}

// Stepping by this fraction and wrapping at 1 keeps successive positions apart: from a base of
// 0.5, indexes 0, 1 and 2 give about 0.5, 0.118 and 0.736.
constexpr double GOLDEN_FRACTION = 0.6180339887498949;

const nlohmann::ordered_json* delay_value(const nlohmann::ordered_json& config) {
  auto it = config.find("START_DELAY_MAX_MINUTES");
  return it == config.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace

std::optional<double> start_delay_minutes(const nlohmann::ordered_json& config) {
  const auto* value = delay_value(config);
  if (!value || start_delay_problem(config)) return std::nullopt;
  return value->get<double>();
}

std::optional<std::string> start_delay_problem(const nlohmann::ordered_json& config) {
  const auto* value = delay_value(config);
  if (!value) return std::nullopt;
  // A value that is not a number becomes NAN, fails the isfinite test and so gets the same message
  // as one out of range.
  const double minutes = value->is_number() ? value->get<double>() : NAN;
  if (std::isfinite(minutes) && minutes >= 0 && minutes <= MAX_START_DELAY_MINUTES)
    return std::nullopt;
  return fmt::format("Oberste Ebene der Konfiguration: START_DELAY_MAX_MINUTES {} liegt nicht "
                     "zwischen 0 und {:g} Minuten; die ersten Läufe werden nicht verschoben.",
                     text::to_notation(*value), MAX_START_DELAY_MINUTES);
}

std::chrono::seconds start_offset(std::string_view host, std::size_t index, double max_minutes) {
  // The shift leaves 53 bits, which a double holds exactly, so the base cannot round up to 1.
  const double base = static_cast<double>(host_hash(host) >> 11) * 0x1.0p-53;  // [0, 1)
  double fraction = base + static_cast<double>(index) * GOLDEN_FRACTION;
  fraction -= std::floor(fraction);
  const auto window = static_cast<long long>(max_minutes * 60);
  // A window under one second truncates to 0 (0.01 minutes is 0.6 seconds); without this return,
  // window - 1 below would give a negative delay.
  if (window <= 0) return std::chrono::seconds(0);
  const auto offset = static_cast<long long>(fraction * static_cast<double>(window));
  // For 10 minutes the window is 600, and a fraction of 0.736 gives 441 seconds. The cap matters
  // when a fraction just below 1 rounds up to the whole window in the multiplication.
  return std::chrono::seconds(std::min(offset, window - 1));
}

std::string local_time_text(std::chrono::system_clock::time_point when) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S}",
                     fmt::localtime(std::chrono::system_clock::to_time_t(when)));
}

}  // namespace app
