// app/care/check.h: restic's check of a repository, and which part of its data each check
// reads when READ_DATA_DAYS splits it.
#pragma once

#include "app/care_policy.h"
#include "app/repo_record.h"
#include "app/settings.h"

#include <optional>
#include <string>
#include <vector>

namespace app {

// One part of the repository's data: restic's --read-data-subset n/T.
struct Subset {
  int n = 1;
  int of = 1;
  bool operator==(const Subset&) const = default;
};

// The part after `stored` (the one the state file holds as next) of `of` parts: `stored`
// itself when it lies in 1..of, else 1 (none yet, or READ_DATA_DAYS made smaller).
Subset next_subset(std::optional<long long> stored, int of);

// The part that follows `subset`: n + 1, after the last the first again.
int following(const Subset& subset);

// {restic, "check", "-r", REPO_URL} and, with a subset, "--read-data-subset", "n/T".
// Throws ConfigError as the backup's commands do.
std::vector<std::string> check_command(const RepoRecord& repo, Platform platform,
                                       const std::optional<Subset>& subset);

// What the log says a check read: "Daten Teil 2/3 gelesen" or "nur Struktur".
std::string check_scope(const std::optional<Subset>& subset);

}  // namespace app
