// app/start_delay/start_delay.h: each record's first run after start-up spread over a window
// (START_DELAY_MAX_MINUTES), at the same offset on every start of a machine, so that a fleet
// started at once does not back up at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace app {

inline constexpr double MAX_START_DELAY_MINUTES = 1440;

// START_DELAY_MAX_MINUTES: a number from 0 to 1440; nullopt when absent, null or outside
// (start_delay_problem() names it): the first runs are then not delayed.
std::optional<double> start_delay_minutes(const nlohmann::ordered_json& config);
std::optional<std::string> start_delay_problem(const nlohmann::ordered_json& config);

// The delay of the first run of REPOSITORIES[index] on the machine `host`, from 0 up to
// `max_minutes` (whole seconds, below the window's end). Derived from the host name (its
// ASCII letters in either case alike) through a hash, so that the machines of a fleet fall
// evenly over the window, and from the position, each next record of one machine a golden
// ratio of the window further on, so that a machine's own records stay apart. The same for
// the same inputs on every system and start.
std::chrono::seconds start_offset(std::string_view host, std::size_t index, double max_minutes);

// `when` in local time, "YYYY-MM-DD HH:MM:SS".
std::string local_time_text(std::chrono::system_clock::time_point when);

}  // namespace app
