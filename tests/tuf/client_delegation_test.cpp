// tests/tuf/client_delegation_test.cpp: the search of delegated targets roles.
#include "scenario.h"

#include "tuf/delegation.h"
#include "tuf/error.h"
#include "tuf/hashing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using tuf_test::Json;
using tuf_test::Scenario;
using ::testing::ElementsAre;

// Raises the three top-level roles below root by one version, from 1 to 2 on a new repository, and
// publishes. Delegated roles are not bumped and stay at version 1.
void publish_next(Scenario& s) {
  s.repo.bump("targets");
  s.repo.bump("snapshot");
  s.repo.bump("timestamp");
  s.repo.publish();
}

// targets -> A (a/*) -> C (a/*), then targets -> B (a/*, b/*); C delegates back to A.
struct Tree {
  // The flag applies to the delegation from targets to A only; the other three never terminate.
  // One key signs for every delegated role, so signatures play no part in what these searches
  // find.
  explicit Tree(Scenario& s, bool a_terminating) {
    const tuf::SigningKey& key = s.repo.new_key();
    s.repo.delegate("targets", "A", {{"paths", {"a/*"}}}, a_terminating, {&key});
    s.repo.delegate("targets", "B", {{"paths", {"a/*", "b/*"}}}, false, {&key});
    s.repo.delegate("A", "C", {{"paths", {"a/*"}}}, false, {&key});
    s.repo.delegate("C", "A", {{"paths", {"a/*"}}}, false, {&key});  // a cycle
    s.repo.add_target("a/in-c", "c", "C");
    s.repo.add_target("a/in-b", "b", "B");
    s.repo.add_target("a/in-both", "from C", "C");
    s.repo.add_target("a/in-both", "from B", "B");
    publish_next(s);
  }
};

TEST(ClientDelegation, SearchesDepthFirstInOrderAndFetchesLazily) {
  Scenario s;
  Tree tree(s, false);
  auto client = s.client();
  client.refresh();
  // Empties the request log, so the list checked at the end holds only what the searches asked
  // for.
  s.take_requests();
  // Pre-order: the first role in search order that lists the path wins.
  EXPECT_EQ(client.find_target("a/in-both")->length, 6u);
  EXPECT_EQ(client.download_target(*client.find_target("a/in-c")).filename(), "a%2Fin-c");
  EXPECT_TRUE(client.find_target("a/in-b"));
  EXPECT_FALSE(client.find_target("a/nowhere"));
  EXPECT_FALSE(client.find_target("c/unmatched"));
  // A and C are fetched by the first search and then reused; B is fetched only when a/in-b is not
  // found under A. The delegation from C back to A neither loops nor fetches A again.
  EXPECT_THAT(s.take_requests(), ElementsAre("/metadata/A.json", "/metadata/C.json",
                                             "/targets/a/in-c", "/metadata/B.json"));
}

TEST(ClientDelegation, TerminatingDelegationEndsTheSearch) {
  Scenario s;
  Tree tree(s, true);
  auto client = s.client();
  // Terminating stops the search after A's subtree, not at A itself: C is still reached through A.
  EXPECT_TRUE(client.find_target("a/in-c"));
  EXPECT_FALSE(client.find_target("a/in-b"));  // B comes after terminating A
  // No role lists b/x, and that gives an empty optional, not an exception.
  EXPECT_TRUE(client.find_target("b/x") == std::nullopt);
}

TEST(ClientDelegation, VisitsABoundedNumberOfRoles) {
  Scenario s;
  const tuf::SigningKey& key = s.repo.new_key();
  std::string parent = "targets";
  // Builds chain-0 to chain-39, each delegated by the one before and matching every path. After
  // the loop, parent names chain-39, the fortieth role.
  for (int i = 0; i < 40; ++i) {
    std::string name = "chain-" + std::to_string(i);
    s.repo.delegate(parent, name, {{"paths", {"*"}}}, false, {&key});
    parent = name;
  }
  s.repo.add_target("deep", "x", parent);
  s.repo.add_target("shallow", "x", "chain-5");
  publish_next(s);
  auto client = s.client();
  EXPECT_TRUE(client.find_target("shallow"));
  // Going over the limit ends the search as a plain miss; it does not throw.
  EXPECT_FALSE(client.find_target("deep"));
  tuf::Limits more;
  // 64 is more than the 40 roles of the chain, so the same target now comes within reach.
  more.max_delegated_roles = 64;
  EXPECT_TRUE(s.client(more).find_target("deep"));
}

TEST(ClientDelegation, HashPrefixesAndSuccinctHashBins) {
  Scenario s(true);
  const tuf::SigningKey& key = s.repo.new_key(tuf::KeyType::ECDSA_P384);
  // The prefixes are compared with the hex sha256 of the target path, so this delegation covers
  // the paths whose hash starts with 0, 1, 2 or 3.
  s.repo.delegate("targets", "by-prefix", {{"path_hash_prefixes", {"0", "1", "2", "3"}}},
                  false, {&key});
  s.repo.delegate_bins("by-prefix", "bin", 4, key);
  // Must repeat the prefix, the number and the key given to delegate_bins, because
  // succinct_role_for computes from it the bin that has to list each path.
  tuf::SuccinctRoles bins{{{key.keyid()}, 1}, 4, "bin"};
  // One path whose sha256 starts with 0-3 (delegated) and one whose does not.
  std::string inside, outside;
  // Tries numbered names until there is one of each kind. Comparing characters works because in
  // ASCII the digits 4 to 9 and the letters a to f all sort after '3'.
  for (int i = 0; inside.empty() || outside.empty(); ++i) {
    std::string path = "releases/app-" + std::to_string(i) + ".tar.gz";
    bool low = tuf::hash_hex("sha256", path)[0] <= '3';
    std::string& slot = low ? inside : outside;
    if (slot.empty()) slot = path;
  }
  s.repo.add_target(inside, "archive", tuf::succinct_role_for(bins, inside));
  // The path is really listed in its bin, so the only thing that can hide it is the prefix check
  // one level up.
  s.repo.add_target(outside, "other", tuf::succinct_role_for(bins, outside));
  publish_next(s);
  auto client = s.client();
  client.refresh();
  s.take_requests();
  auto info = client.find_target(inside);
  ASSERT_TRUE(info);
  EXPECT_FALSE(client.find_target(outside));
  // The search for the outside path adds no request: by-prefix does not match it, so its bin is
  // never asked for. The names carry version 1 because the repository uses consistent snapshots.
  EXPECT_THAT(s.take_requests(),
              ElementsAre("/metadata/1.by-prefix.json",
                          "/metadata/1." + tuf::succinct_role_for(bins, inside) + ".json"));
}

TEST(ClientDelegation, RolesMissingFromTheSnapshotAreNotFetched) {
  Scenario s;
  const tuf::SigningKey& key = s.repo.new_key();
  s.repo.delegate("targets", "unlisted", {{"paths", {"*"}}}, false, {&key});
  publish_next(s);
  // The entry is erased after publishing, so the snapshot and the timestamp are written again by
  // hand below, still as version 2.
  s.repo.signed_of("snapshot")["meta"].erase("unlisted.json");
  s.repo.list_hashes = false;
  // Lists the version alone: a hash of the snapshot as first published would refuse the edited one
  // before the search is reached.
  s.repo.signed_of("timestamp")["meta"]["snapshot.json"] = {{"version", 2}};
  s.repo.write_role("snapshot", 2, s.repo.bytes_of("snapshot"));
  s.repo.write_role("timestamp", 2, s.repo.bytes_of("timestamp"));
  auto client = s.client();
  client.refresh();
  s.take_requests();
  try {
    client.find_target("x");
    ADD_FAILURE() << "search succeeded";
  } catch (const tuf::Error& error) {
    EXPECT_THAT(error.what(), ::testing::HasSubstr("unlisted.json: not listed in the snapshot"));
  }
  // The role is refused from the snapshot's listing alone, before anything is asked of the server.
  EXPECT_TRUE(s.take_requests().empty());
}

// Issue 9: role D is delegated by X (key kx-d) and by Y (key ky-d) but signed by kx-d
// only. Reached through Y, D must be verified against Y's keys, also after an earlier
// search verified it through X, and also when the stored copy is read.
TEST(ClientDelegation, DiamondRoleIsVerifiedWithTheKeysOfEachDelegator) {
  Scenario s;
  const tuf::SigningKey& delegator_key = s.repo.new_key();
  const tuf::SigningKey& x_key = s.repo.new_key();
  const tuf::SigningKey& y_key = s.repo.new_key();
  s.repo.delegate("targets", "X", {{"paths", {"x/*"}}}, false, {&delegator_key});
  s.repo.delegate("targets", "Y", {{"paths", {"y/*"}}}, false, {&delegator_key});
  s.repo.delegate("X", "D", {{"paths", {"x/*"}}}, false, {&x_key});
  s.repo.delegate("Y", "D", {{"paths", {"y/*"}}}, false, {&y_key});
  // D then satisfies the key list in X but not the one in Y, while its content is the same on both
  // ways.
  s.repo.signers("D") = {&x_key};
  s.repo.add_target("x/file", "fine", "D");
  s.repo.add_target("y/evil", "not Y's", "D");
  publish_next(s);

  struct Case {
    std::string name;
    std::vector<std::string> searches;  // the last one must fail
  };
  const std::vector<Case> cases = {
      {"through X, then through Y in the same client", {"x/file", "y/evil"}},
      {"through Y first", {"y/evil"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one metadata directory. Without this, the second case would start from the
    // copy of D that the first one stored.
    std::filesystem::remove_all(s.metadata_dir / "D.json");
    auto client = s.client();
    // Runs every search but the last, which must succeed; with a single entry the loop does
    // nothing.
    for (std::size_t i = 0; i + 1 < c.searches.size(); ++i)
      EXPECT_TRUE(client.find_target(c.searches[i]));
    // Both an error that names D.json and an empty result are accepted here; only finding the
    // target is a failure.
    try {
      auto found = client.find_target(c.searches.back());
      EXPECT_FALSE(found) << "found " << c.searches.back();
    } catch (const tuf::Error& error) {
      EXPECT_THAT(error.what(), ::testing::HasSubstr("D.json"));
    }
  }
  // A fresh client that finds D's copy in its store verifies it through Y as well.
  auto warm = s.client();
  // Leaves in the store a copy of D that was verified through X, for the next client to find.
  EXPECT_TRUE(warm.find_target("x/file"));
  auto cold = s.client();
  EXPECT_THROW(cold.find_target("y/evil"), tuf::Error);
}

}  // namespace
