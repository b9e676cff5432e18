// app/care/check.cpp: restic's check command and the round of the data's parts.
#include "app/care/check.h"

#include "app/backup_run.h"

namespace app {

Subset next_subset(std::optional<long long> stored, int of) {
  // The range is tested before the cast to int, so a huge stored number cannot wrap into it. With
  // of = 3, a stored 3 gives 3/3, while 0 or 4 gives 1/3.
  if (stored && *stored >= 1 && *stored <= of) return {static_cast<int>(*stored), of};
  return {1, of};
}

// After 2/3 comes 3, after 3/3 comes 1.
int following(const Subset& subset) { return subset.n >= subset.of ? 1 : subset.n + 1; }

std::vector<std::string> check_command(const RepoRecord& repo, Platform platform,
                                       const std::optional<Subset>& subset) {
  std::vector<std::string> args = {"check", "-r", repo.url()};
  // Without a subset restic checks the structure only and reads no file data.
  if (subset) {
    args.push_back("--read-data-subset");
    args.push_back(std::to_string(subset->n) + "/" + std::to_string(subset->of));
  }
  return restic_command(repo, platform, args);
}

std::string check_scope(const std::optional<Subset>& subset) {
  if (!subset) return "nur Struktur";
  return "Daten Teil " + std::to_string(subset->n) + "/" + std::to_string(subset->of) + " gelesen";
}

}  // namespace app
