// Tests of the care's restic calls: forget's and prune's command lines on each system, and the
// counts of restic 0.14's own forget output on a real repository.
#include "app/care/care_restic.h"

#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace app {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

TEST(CareRestic, ForgetNamesThisHostAndTheRulesWithTheBackupsResticFile) {
  const Json record = {{"REPO_NAME", "Daten"}, {"REPO_URL", "/srv/repo"},
                       {"RETENTION", {{"KEEP_LAST", 2}, {"KEEP_MONTHLY", 6}}},
                       {"PRUNE", {{"INTERVAL_HOURS", 168}, {"MAX_UNUSED", "1G"}}}};
  const RepoRecord repo(record);
  const CarePolicies policies = care_policies(repo);
  // Both optionals are dereferenced in the loop, so the test has to stop here if either is empty.
  ASSERT_TRUE(policies.retention && policies.prune);
  const std::pair<Platform, std::string> systems[] = {
      {Platform::linux, "./quillhold_linux_64"}, {Platform::windows, ".\\quillhold_windows_64.exe"}};
  for (const auto& [platform, restic] : systems) {
    SCOPED_TRACE(restic);
    // Only the rules set in RETENTION become --keep options. The host limits forget to this
    // machine's snapshots in a repository that others may share.
    EXPECT_EQ(forget_command(repo, platform, "büro-pc", *policies.retention),
              (std::vector<std::string>{restic, "forget", "-r", "/srv/repo", "--host", "büro-pc",
                                        "--keep-last", "2", "--keep-monthly", "6", "--json"}));
    // MAX_UNUSED is handed on as written. INTERVAL_HOURS has no place on the command line.
    EXPECT_EQ(prune_command(repo, platform, *policies.prune),
              (std::vector<std::string>{restic, "prune", "-r", "/srv/repo", "--max-unused", "1G"}));
  }
}

// restic 0.14 writes one array of groups, "remove" null when nothing goes, and nothing at
// all when no snapshot of the host matches.
TEST(CareRestic, ForgetCountsAreResticsOwn) {
  test_support::ScratchDir dir;
  fs::create_directories(dir / "work");
  fs::create_directories(dir / "data");
  // The command under test starts ./quillhold_linux_64, so this link under that name leads it to
  // the installed restic.
  fs::create_symlink("/usr/bin/restic", dir / "work" / "quillhold_linux_64");
  const std::string repo_dir = (dir / "repo").string();
  const std::string env = "RESTIC_PASSWORD=pw RESTIC_CACHE_DIR='" + (dir / "cache").string() + "' ";
  ASSERT_EQ(std::system((env + "restic init -q -r '" + repo_dir + "'").c_str()), 0);
  // Three snapshots of one host and one path form a single group, from which KEEP_LAST 1 removes
  // two and keeps one.
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(std::system((env + "restic backup -q --host hier -r '" + repo_dir + "' '" +
                           (dir / "data").string() + "'").c_str()),
              0);
  const Json record = {{"REPO_NAME", "Daten"}, {"REPO_URL", repo_dir}, {"RESTIC_PASSWORD", "pw"},
                       {"RESTIC_PACK_SIZE", "16"}, {"REPO_BACKEND", "LOCAL"},
                       {"RETENTION", {{"KEEP_LAST", 1}}}};
  const RepoRecord repo(record);
  const fs::path before = fs::current_path();
  fs::current_path(dir / "work");  // restic's file is found from the working directory
  ::setenv("RESTIC_CACHE_DIR", (dir / "cache").c_str(), 1);
  struct Case {
    const char* host;
    std::size_t removed, kept;
  };
  // The order does not disturb the second case: one snapshot of "hier" is still there, but none of
  // "anderswo", so restic prints nothing and both counts are 0. Running "hier" twice would find
  // nothing left to remove.
  for (const Case& c : {Case{"hier", 2, 1}, Case{"anderswo", 0, 0}}) {
    SCOPED_TRACE(c.host);
    const CareCall call = call_restic(
        repo, forget_command(repo, Platform::linux, c.host, *care_policies(repo).retention), true);
    // Finding no snapshot of the host is a success for restic too, so both cases expect status 0.
    ASSERT_EQ(call.status, 0);
    EXPECT_FALSE(call.lock_refused());
    const ForgetCounts counts = forget_counts(call.output);
    EXPECT_EQ(counts.removed, c.removed);
    EXPECT_EQ(counts.kept, c.kept);
  }
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow.
  fs::current_path(before);
  // Empty output counts as nothing removed and nothing kept, but text that is not JSON must throw,
  // or a fatal message would pass for zero counts.
  EXPECT_THROW(forget_counts("Fatal: kein JSON"), std::runtime_error);
}

}  // namespace
}  // namespace app
