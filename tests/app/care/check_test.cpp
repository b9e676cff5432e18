// Tests of the check's command line on each system and of the round of --read-data-subset
// parts that the state file carries from one check to the next.
#include "app/care/check.h"

#include <gtest/gtest.h>

namespace app {
namespace {

using Json = nlohmann::ordered_json;

TEST(Check, CommandReadsTheStructureOrOnePartOfTheData) {
  const Json record = {{"REPO_NAME", "Daten"}, {"REPO_URL", "/srv/repo"}};
  const RepoRecord repo(record);
  const std::pair<Platform, std::string> systems[] = {
      {Platform::linux, "./quillhold_linux_64"}, {Platform::windows, ".\\quillhold_windows_64.exe"}};
  for (const auto& [platform, restic] : systems) {
    SCOPED_TRACE(restic);
    // Without a subset the option is left out altogether, and restic then checks the structure
    // without reading the pack data.
    EXPECT_EQ(check_command(repo, platform, std::nullopt),
              (std::vector<std::string>{restic, "check", "-r", "/srv/repo"}));
    EXPECT_EQ(check_command(repo, platform, Subset{2, 3}),
              (std::vector<std::string>{restic, "check", "-r", "/srv/repo", "--read-data-subset",
                                        "2/3"}));
  }
  EXPECT_EQ(check_scope(std::nullopt), "nur Struktur");
  EXPECT_EQ(check_scope(Subset{2, 3}), "Daten Teil 2/3 gelesen");
}

TEST(Check, PartsGoRoundFromOneToTheirNumber) {
  struct Case {
    std::optional<long long> stored;
    int of;
    Subset next;
    int after;
  };
  // The stored number is the part to read now, and following gives the one to store next: 2 of 3
  // reads 2/3 and stores 3, then 3/3 stores 1 again. A missing number or one outside 1 to 3, such
  // as 0, -4 or 7, starts the round again at part 1.
  const Case cases[] = {
      {std::nullopt, 3, {1, 3}, 2}, {1, 3, {1, 3}, 2},  {2, 3, {2, 3}, 3},
      {3, 3, {3, 3}, 1},            {7, 3, {1, 3}, 2},  // READ_DATA_DAYS made smaller
      {0, 3, {1, 3}, 2},            {-4, 3, {1, 3}, 2}, {1, 1, {1, 1}, 1},
      {256, 256, {256, 256}, 1},
  };
  for (const auto& c : cases) {
    // -99 only labels the case without a stored number in the trace; it is never passed to
    // next_subset.
    SCOPED_TRACE(std::to_string(c.stored.value_or(-99)) + " of " + std::to_string(c.of));
    const Subset next = next_subset(c.stored, c.of);
    EXPECT_EQ(next, c.next);
    EXPECT_EQ(following(next), c.after);
  }
}

}  // namespace
}  // namespace app
