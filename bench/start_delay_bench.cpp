// bench/start_delay_bench.cpp: how a fleet's first runs fall over the window of
// START_DELAY_MAX_MINUTES. For 30 machines with 3 records each and a window of 30 minutes it
// prints the most starts in any one minute and the longest gap between two starts, for the
// service's offsets (host names of three kinds) and for uniformly random offsets (the mean
// and the worst of 1000 draws).
#include "app/start_delay/start_delay.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int HOSTS = 30;
constexpr int RECORDS = 3;
constexpr double WINDOW_MINUTES = 30;
constexpr int DRAWS = 1000;

struct Figures {
  int most_in_a_minute = 0;
  long long longest_gap = 0;  // seconds
};

// Starts at `seconds` (any order): the most within any 60 s, and the longest gap.
Figures figures_of(std::vector<long long> seconds) {
  std::sort(seconds.begin(), seconds.end());
  Figures f;
  for (std::size_t i = 0, j = 0; i < seconds.size(); ++i) {
    while (j < seconds.size() && seconds[j] < seconds[i] + 60) ++j;
    f.most_in_a_minute = std::max(f.most_in_a_minute, static_cast<int>(j - i));
  }
  for (std::size_t i = 1; i < seconds.size(); ++i)
    f.longest_gap = std::max(f.longest_gap, seconds[i] - seconds[i - 1]);
  return f;
}

Figures of_hosts(const std::vector<std::string>& hosts) {
  std::vector<long long> starts;
  for (const auto& host : hosts)
    for (std::size_t index = 0; index < RECORDS; ++index)
      starts.push_back(app::start_offset(host, index, WINDOW_MINUTES).count());
  return figures_of(starts);
}

void print(const char* what, double most, double gap) {
  std::printf("%-44s %8.1f %14.1f\n", what, most, gap / 60);
}

}  // namespace

int main() {
  std::vector<std::string> numbered, office, random_names;
  std::mt19937_64 names(7);
  for (int i = 1; i <= HOSTS; ++i) {
    numbered.push_back("pc" + std::to_string(i));
    office.push_back((i < 10 ? "BUERO-PC-0" : "BUERO-PC-") + std::to_string(i));
    random_names.push_back("DESKTOP-" + std::to_string(names() % 100000000));
  }
  std::printf("%d machines x %d records, window %.0f minutes (%d starts)\n", HOSTS, RECORDS,
              WINDOW_MINUTES, HOSTS * RECORDS);
  std::printf("%-44s %8s %14s\n", "", "most/min", "longest gap min");
  for (const auto& [what, hosts] :
       {std::pair{"service, names pc1..pc30", numbered},
        std::pair{"service, names BUERO-PC-01..30", office},
        std::pair{"service, names DESKTOP-<random>", random_names}}) {
    const Figures f = of_hosts(hosts);
    print(what, f.most_in_a_minute, static_cast<double>(f.longest_gap));
  }
  std::mt19937_64 draw(1);
  std::uniform_int_distribution<long long> offset(0, static_cast<long long>(WINDOW_MINUTES * 60) - 1);
  double most_sum = 0, gap_sum = 0;
  Figures worst;
  for (int d = 0; d < DRAWS; ++d) {
    std::vector<long long> starts(HOSTS * RECORDS);
    for (auto& s : starts) s = offset(draw);
    const Figures f = figures_of(starts);
    most_sum += f.most_in_a_minute;
    gap_sum += static_cast<double>(f.longest_gap);
    worst.most_in_a_minute = std::max(worst.most_in_a_minute, f.most_in_a_minute);
    worst.longest_gap = std::max(worst.longest_gap, f.longest_gap);
  }
  print("uniform random, mean of 1000 draws", most_sum / DRAWS, gap_sum / DRAWS);
  print("uniform random, worst of 1000 draws", worst.most_in_a_minute,
        static_cast<double>(worst.longest_gap));
  return 0;
}
