// tests/tuf/client_test.cpp: the refresh workflow against repositories served over loopback.
#include "scenario.h"
#include "support/file_text.h"

#include "tuf/error.h"
#include "tuf/hashing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace {

using tuf_test::Json;
using tuf_test::Scenario;
using ::testing::HasSubstr;

using test_support::read_file;

// Walks one client through a first download and a second client through the cached case. Both use
// the same trusted store and target directory, so what the first run leaves behind is the input of
// the second.
TEST(Client, RefreshesAndDownloadsVerifiedTargets) {
  Scenario s;
  s.repo.add_target("quillhold-6.1.tar.gz", "new version", "targets",
                    {{"changes", {"one", "two"}}});
  s.repo.bump("targets");
  s.repo.bump("snapshot");
  s.repo.bump("timestamp");
  s.repo.publish();
  auto client = s.client();
  client.refresh();
  auto info = client.find_target("quillhold-6.1.tar.gz");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->length, 11u);
  EXPECT_EQ(info->custom["changes"][1], "two");
  EXPECT_FALSE(client.find_target("missing"));
  std::vector<std::uint64_t> progress;
  // The second callback argument is ignored; only the byte count so far is kept. The last report
  // has to equal the full length, 11 for "new version".
  auto path = client.download_target(*info, [&](auto done, auto) { progress.push_back(done); });
  EXPECT_EQ(read_file(path), "new version");
  EXPECT_EQ(progress.back(), 11u);
  // The trusted store holds exactly the served bytes, under plain names.
  for (const char* role : {"root", "timestamp", "snapshot", "targets"}) {
    SCOPED_TRACE(role);
    EXPECT_EQ(read_file(s.metadata_dir / (std::string(role) + ".json")),
              read_file(s.repo.metadata_dir() / (std::string(role) + ".json")));
  }
  // Drops the requests of the first run, so that the exact list below holds those of the second
  // run alone.
  s.take_requests();
  // A second run: unchanged timestamp, so only it and the next root are asked for, and
  // the cached target is not fetched again.
  auto again = s.client();
  again.refresh();
  EXPECT_EQ(again.download_target(*again.find_target("quillhold-6.1.tar.gz")), path);
  // ElementsAre checks order and completeness: a needless fetch of snapshot.json, targets.json or
  // the archive would fail here. The trusted root is version 1, which is why 2.root.json is probed
  // even though it does not exist.
  EXPECT_THAT(s.take_requests(),
              ::testing::ElementsAre("/metadata/2.root.json", "/metadata/timestamp.json"));
  // The full listing is compared, so a leftover partial or temporary file would fail as well.
  EXPECT_EQ(s.target_files(), std::vector<std::string>{"quillhold-6.1.tar.gz"});
}

TEST(Client, ConsistentSnapshotsUseVersionedMetadataAndHashedTargets) {
  Scenario s(true);
  s.repo.add_target("dir/app.bin", "payload");
  s.repo.bump("targets");
  s.repo.bump("snapshot");
  s.repo.bump("timestamp");
  s.repo.publish();
  // Plain names that a consistent client must not use are made useless.
  std::filesystem::remove(s.repo.metadata_dir() / "snapshot.json");
  std::filesystem::remove(s.repo.metadata_dir() / "targets.json");
  std::filesystem::remove(s.repo.targets_dir() / "dir" / "app.bin");
  auto client = s.client();
  // There is no explicit refresh() in this test, yet the request list below shows the whole
  // metadata chain being loaded.
  auto info = client.find_target("dir/app.bin");
  ASSERT_TRUE(info);
  EXPECT_EQ(read_file(client.download_target(*info)), "payload");
  // The digest goes in front of the file name and not of the whole path, so "dir/app.bin" is
  // requested as "dir/", the digest, then ".app.bin".
  const std::string digest = tuf::hash_hex("sha256", "payload");
  EXPECT_THAT(s.take_requests(),
              ::testing::ElementsAre("/metadata/2.root.json", "/metadata/timestamp.json",
                                     "/metadata/2.snapshot.json", "/metadata/2.targets.json",
                                     "/targets/dir/" + digest + ".app.bin"));
  // The slash is stored as %2F, which turns a nested target path into one flat file name.
  EXPECT_EQ(s.target_files(), std::vector<std::string>{"dir%2Fapp.bin"});
}

// One row per attack on a top-level role: the change made to the repository after a
// first good refresh, and a fragment of the error the next refresh must report.
struct Attack {
  const char* name;
  // Returns void, so a row may use ASSERT macros. A failed one leaves only that row's change
  // function, and run_attacks still goes on to the second refresh.
  std::function<void(Scenario&)> change;
  // A bare pointer that is read only after the table is complete, so rows must give string
  // literals and not the c_str() of a local string.
  const char* error;
};

// Raises the three roles by one version in memory, for example from 1 to 2, and leaves the root
// alone. Nothing is signed or written until publish(), so a row can still edit the documents or
// signers in between.
void next_state(Scenario& s) {
  s.repo.bump("targets");
  s.repo.bump("snapshot");
  s.repo.bump("timestamp");
}

// Each row gets a fresh Scenario, so no change leaks into the next one. A refresh that wrongly
// succeeds reports "", which contains none of the expected fragments and so fails the row.
void run_attacks(const std::vector<Attack>& attacks) {
  for (const Attack& attack : attacks) {
    SCOPED_TRACE(attack.name);
    Scenario s;
    // Makes the client trust version 1 of each role first, so the change is judged against stored
    // state. A failure here returns from the helper and skips the remaining rows.
    ASSERT_EQ(s.refresh_error(), "");
    attack.change(s);
    EXPECT_THAT(s.refresh_error(), HasSubstr(attack.error));
  }
}

TEST(Client, RefusesBadSignaturesAndThresholds) {
  std::vector<Attack> attacks;
  for (std::string role : {"timestamp", "snapshot", "targets"}) {
    // The role is captured by value because the functions run in run_attacks, after this loop
    // variable is gone. The new key signs correctly, but the root still lists the old one, so no
    // signature counts.
    attacks.push_back({"wrong key", [role](Scenario& s) {
                         next_state(s);
                         s.repo.signers(role) = {&s.repo.new_key()};
                         s.repo.publish();
                       }, "signatures of 0 distinct keys verify"});
    attacks.push_back({"no signature", [role](Scenario& s) {
                         next_state(s);
                         s.repo.signers(role).clear();
                         s.repo.publish();
                       }, "signatures of 0 distinct keys verify"});
    attacks.push_back({"tampered after signing", [role](Scenario& s) {
                         // Parents list versions only, so the signature check is what fails.
                         s.repo.list_hashes = false;
                         next_state(s);
                         s.repo.publish();
                         // bytes_of() gives a freshly signed document. Changing "expires" from one
                         // day to seven afterwards leaves the signatures covering the old content.
                         Json doc = Json::parse(s.repo.bytes_of(role));
                         doc["signed"]["expires"] = tuf_test::expires_in(7 * 86400);
                         s.repo.write_role(role, 2, doc.dump());
                       }, "signatures of 0 distinct keys verify"});
    attacks.push_back({"threshold not met", [role](Scenario& s) {
                         // The new root is itself valid, and the role's file is not touched: its
                         // single signature was enough under version 1 and falls short of 2 now.
                         s.repo.signed_of("root")["roles"][role]["threshold"] = 2;
                         s.repo.bump("root");
                         s.repo.publish_root();
                       }, "threshold is 2"});
    attacks.push_back({"one key listed twice", [role](Scenario& s) {
                         Json& listed = s.repo.signed_of("root")["roles"][role];
                         // Both sides are doubled: the root lists one keyid twice for a threshold
                         // of 2, and the role is signed twice with that key. One key must not be
                         // able to fill both places.
                         listed["keyids"].push_back(listed["keyids"][0]);
                         listed["threshold"] = 2;
                         s.repo.bump("root");
                         s.repo.publish_root();
                         next_state(s);
                         s.repo.signers(role).push_back(s.repo.signers(role)[0]);
                         s.repo.publish();
                       }, "appears more than once in \"signatures\""});
    // Issue 9: a keyid repeated in "signatures" was only not counted twice.
    attacks.push_back({"keyid repeated in signatures, threshold 1", [role](Scenario& s) {
                         next_state(s);
                         // The first signature alone would meet the threshold of 1, so only the
                         // repetition can cause the refusal.
                         s.repo.signers(role).push_back(s.repo.signers(role)[0]);
                         s.repo.publish();
                       }, "appears more than once in \"signatures\""});
  }
  run_attacks(attacks);
}

// Issue 9: metadata repeating a keyid in "signatures" is refused as a whole, and the
// version trusted before stays in the store.
TEST(Client, RepeatedSignatureKeyidKeepsThePreviouslyTrustedVersion) {
  Scenario s;
  ASSERT_EQ(s.refresh_error(), "");
  // Holds version 1 as stored by the first refresh, to be compared byte for byte after the refused
  // update.
  const std::string trusted = read_file(s.metadata_dir / "timestamp.json");
  next_state(s);
  s.repo.publish();
  Json doc = Json::parse(s.repo.bytes_of("timestamp"));
  // The signature list lies outside the signed part, so the copied entry does not invalidate the
  // original signature. The repeated keyid is the only thing wrong with this version 2.
  doc["signatures"].push_back(doc["signatures"][0]);
  s.repo.write_role("timestamp", 2, doc.dump());
  EXPECT_THAT(s.refresh_error(), HasSubstr("appears more than once"));
  EXPECT_EQ(read_file(s.metadata_dir / "timestamp.json"), trusted);
}

TEST(Client, RefusesExpiredRoles) {
  std::vector<Attack> attacks;
  for (std::string role : {"timestamp", "snapshot", "targets"}) {
    attacks.push_back({"expired", [role](Scenario& s) {
                         next_state(s);
                         // Set before publish(), so the signature and the parents' hashes cover
                         // the past date and expiry is the only reason left to refuse the file.
                         s.repo.signed_of(role)["expires"] = tuf_test::expires_in(-60);
                         s.repo.publish();
                       }, (role == "timestamp" ? "timestamp.json: expired"
                           : role == "snapshot" ? "snapshot.json: expired"
                                                : "targets.json: expired")});
  }
  // Version 2 is properly signed and no version 3 follows, so the client ends on an expired root.
  // An expired root with a successor is covered by AnExpiredIntermediateRootIsOnlyAStep.
  attacks.push_back({"expired root (freeze)", [](Scenario& s) {
                       s.repo.signed_of("root")["expires"] = tuf_test::expires_in(-60);
                       s.repo.bump("root");
                       s.repo.publish_root();
                     }, "root.json version 2: expired"});
  run_attacks(attacks);
}

TEST(Client, RefusesRollbackAndMixAndMatch) {
  const std::vector<Attack> attacks = {
      {"timestamp rollback", [](Scenario& s) {
         // The client trusts version 3; the server goes back to version 2.
         next_state(s);
         s.repo.publish();
         // Keeps the signed version 2 before next_state() moves on to 3. Once the client trusts 3,
         // these old bytes are served again with a signature that is still valid.
         const std::string old = s.repo.bytes_of("timestamp");
         s.refresh_error();
         next_state(s);
         s.repo.publish();
         ASSERT_EQ(s.refresh_error(), "");
         s.repo.write_role("timestamp", 2, old);
       }, "older than the trusted version 3 (rollback)"},
      {"snapshot rollback", [](Scenario& s) {
         next_state(s);
         s.repo.publish();
         ASSERT_EQ(s.refresh_error(), "");
         // The client trusts snapshot 2 by now. The timestamp rises to 3 and lists snapshot 1 with
         // matching hashes, so signatures and hashes pass and only the version comparison can
         // object.
         s.repo.signed_of("snapshot")["version"] = 1;
         s.repo.bump("timestamp");
         s.repo.publish();
       }, "snapshot version 1 is older than the trusted 2 (rollback)"},
      {"targets rollback", [](Scenario& s) {
         next_state(s);
         s.repo.publish();
         ASSERT_EQ(s.refresh_error(), "");
         // The same one level down: snapshot and timestamp rise to 3, and the new snapshot
         // consistently lists targets version 1 where 2 was trusted.
         s.repo.signed_of("targets")["version"] = 1;
         s.repo.bump("snapshot");
         s.repo.bump("timestamp");
         s.repo.publish();
       }, "\"targets.json\" version 1 is older than the trusted 2 (rollback)"},
      {"targets removed from snapshot", [](Scenario& s) {
         // Adds a delegated role so that the snapshot has an entry that can vanish; the client
         // first has to trust a snapshot that lists team.json.
         s.repo.delegate("targets", "team", {{"paths", {"team/*"}}}, false,
                         {&s.repo.new_key()});
         next_state(s);
         s.repo.publish();
         ASSERT_EQ(s.refresh_error(), "");
         next_state(s);
         s.repo.publish();
         // Has to come after publish(), which puts an entry for each targets role back into the
         // snapshot. Snapshot and timestamp are then signed and written by hand.
         s.repo.signed_of("snapshot")["meta"].erase("team.json");
         s.repo.write_role("snapshot", 3, s.repo.bytes_of("snapshot"));
         // The entry made by publish() carries the hash of the snapshot that still listed
         // team.json. Giving only the version keeps a hash mismatch from hiding the removal check.
         s.repo.signed_of("timestamp")["meta"]["snapshot.json"] = {{"version", 3}};
         s.repo.write_role("timestamp", 3, s.repo.bytes_of("timestamp"));
       }, "\"team.json\" was removed from the snapshot (rollback)"},
      {"snapshot from another state", [](Scenario& s) {
         next_state(s);
         s.repo.publish();
         // Same version, different content: the timestamp's hash does not match.
         s.repo.signed_of("snapshot")["expires"] = tuf_test::expires_in(5000);
         s.repo.write_role("snapshot", 2, s.repo.bytes_of("snapshot"));
       }, "snapshot.json: sha256 hash differs"},
      {"snapshot version differs from timestamp", [](Scenario& s) {
         // With hashes listed, the altered snapshot would fail the hash check instead of the
         // version comparison this row is about.
         s.repo.list_hashes = false;
         next_state(s);
         s.repo.publish();
         s.repo.signed_of("snapshot")["version"] = 3;
         s.repo.write_role("snapshot", 3, s.repo.bytes_of("snapshot"));
       }, "snapshot.json: version 3 differs from version 2 in the timestamp"},
      {"targets from another state", [](Scenario& s) {
         s.repo.list_hashes = false;
         next_state(s);
         s.repo.publish();
         // Only targets.json is rewritten, so the snapshot still lists version 2 while the served
         // file says 1.
         s.repo.signed_of("targets")["version"] = 1;
         s.repo.write_role("targets", 1, s.repo.bytes_of("targets"));
       }, "targets.json: version 1 differs from version 2 in the snapshot"},
      {"root served with the wrong version", [](Scenario& s) {
         s.repo.publish_root();  // version 1 again, as 2.root.json
         std::filesystem::copy_file(s.repo.metadata_dir() / "1.root.json",
                                    s.repo.metadata_dir() / "2.root.json");
       }, "2.root.json: version is 1, expected 2"},
      {"malformed timestamp", [](Scenario& s) {
         std::ofstream(s.repo.metadata_dir() / "timestamp.json") << "{\"signed\": ";
       }, "timestamp.json: invalid JSON"},
      {"timestamp missing", [](Scenario& s) {
         // A missing next root merely ends the search for newer roots, but a missing timestamp has
         // to be an error, or the client could not tell that it gets no updates.
         std::filesystem::remove(s.repo.metadata_dir() / "timestamp.json");
       }, "timestamp.json: not found on the server"},
  };
  run_attacks(attacks);
}

TEST(Client, CutsOffEndlessAndStalledResponses) {
  struct Case {
    const char* name;
    std::vector<std::string> server_args;
    const char* error;
  };
  const Case cases[] = {
      {"endless timestamp", {"--endless", "timestamp.json"}, "longer than the limit of 16384"},
      {"endless root", {"--endless", "2.root.json"}, "longer than the limit of 524288"},
      {"endless snapshot", {"--endless", "snapshot.json"}, "snapshot.json: response is longer"},
      {"stalled timestamp", {"--stall", "timestamp.json"}, "timestamp.json: download failed"},
  };
  tuf::Limits limits;
  // Bounds the stalled row to a short wait, since that server would otherwise keep the test
  // hanging.
  limits.stall_timeout_seconds = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server's options are given when the Scenario is built, so each case needs its own.
    Scenario s(false, c.server_args);
    EXPECT_THAT(s.refresh_error(limits), HasSubstr(c.error));
  }
}

// A server that trickles a file out at a few bytes a second held the update check for
// hours: metadata has a total limit scaled to its size bound, a target a
// minimum average speed. Both trickles would complete (in some 10 s) if they were let.
TEST(Client, EndsTrickledDownloadsAtTheirDeadline) {
  tuf::Limits limits;
  limits.stall_timeout_seconds = 2;
  limits.metadata_base_seconds = 1;
  limits.metadata_min_bytes_per_second = 64 * 1024;  // 16 KiB timestamp bound: 1.25 s
  limits.target_min_bytes_per_second = 512;
  {
    // The enclosing block ends this trace and this Scenario before the target half sets up its
    // own.
    SCOPED_TRACE("metadata");
    Scenario s(false, {"--trickle", "timestamp.json"});
    EXPECT_THAT(s.refresh_error(limits), HasSubstr("timestamp.json: download failed: time limit"));
  }
  SCOPED_TRACE("target");
  Scenario s(false, {"--trickle", "app.bin"});
  // At the floor of 512 bytes a second, 640 bytes take 640 / 512 = 1.25 s, far less than the
  // trickle needs.
  s.repo.add_target("app.bin", std::string(640, 'x'));
  next_state(s);
  s.repo.publish();
  auto client = s.client(limits);
  auto info = client.find_target("app.bin");
  ASSERT_TRUE(info);
  try {
    client.download_target(*info);
    // Reached only if nothing was thrown. The try block is used instead of EXPECT_THROW because
    // the message is checked too.
    ADD_FAILURE() << "download succeeded";
  } catch (const tuf::Error& error) {
    EXPECT_THAT(error.what(), HasSubstr("app.bin: download failed"));
  }
  EXPECT_TRUE(s.target_files().empty());
}

TEST(Client, DownloadsOnlyTargetsThatMatchLengthAndHashes) {
  struct Case {
    const char* name;
    std::function<void(Scenario&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"wrong content", [](Scenario& s) {
         // "evil bytes!" has the same 11 bytes in length as "good bytes!", so the length check
         // passes and only the hash can tell them apart.
         std::ofstream(s.repo.targets_dir() / "app.bin") << "evil bytes!";
       }, "sha256 hash differs"},
      {"longer than listed", [](Scenario& s) {
         std::ofstream(s.repo.targets_dir() / "app.bin") << "good bytes!!";
       }, "longer than the limit of 11 bytes"},
      {"shorter than listed", [](Scenario& s) {
         std::ofstream(s.repo.targets_dir() / "app.bin") << "good";
       }, "received 4 bytes, target length is 11"},
      {"endless", [](Scenario&) {}, "longer than the limit of 11 bytes"},
      {"unknown hash algorithm", [](Scenario& s) {
         // Stands beside the correct sha256 entry and is signed like the rest. The metadata still
         // loads and find_target succeeds; the refusal comes from download_target.
         s.repo.signed_of("targets")["targets"]["app.bin"]["hashes"]["md5"] = "00";
         next_state(s);
         s.repo.publish();
       }, "unknown hash algorithm \"md5\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server option must be known before the change function can run, so it is chosen by the
    // row's name. The conversion to std::string compares the text and not the pointers.
    Scenario s(false, std::string(c.name) == "endless"
                          ? std::vector<std::string>{"--endless", "app.bin"}
                          : std::vector<std::string>{});
    s.repo.add_target("app.bin", "good bytes!");
    next_state(s);
    s.repo.publish();
    // Runs after publish(), so rows that overwrite app.bin leave the signed length and hash
    // describing the good content.
    c.change(s);
    auto client = s.client();
    auto info = client.find_target("app.bin");
    ASSERT_TRUE(info);
    try {
      client.download_target(*info);
      ADD_FAILURE() << "download succeeded";
    } catch (const tuf::Error& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.error));
    }
    // A refused download must leave nothing in the target directory, not even a partial file.
    EXPECT_TRUE(s.target_files().empty());
  }
}

TEST(Client, RotatesRootAndHonoursRevokedKeys) {
  Scenario s;
  ASSERT_EQ(s.refresh_error(), "");
  // Version 2 replaces the root and timestamp keys; it is signed by the old and new root keys.
  const tuf::SigningKey* old_root = s.repo.signers("root")[0];
  const tuf::SigningKey& new_root = s.repo.new_key(tuf::KeyType::ECDSA_P256);
  const tuf::SigningKey& new_timestamp = s.repo.new_key(tuf::KeyType::RSA);
  Json& root = s.repo.signed_of("root");
  // Emptying the list is what revokes the old key: its entry stays under "keys", but this role no
  // longer names it.
  root["roles"]["root"]["keyids"] = Json::array();
  root["roles"]["timestamp"]["keyids"] = Json::array();
  s.repo.add_root_key("root", new_root);
  s.repo.add_root_key("timestamp", new_timestamp);
  s.repo.bump("root");
  // Version 1 of the root demands the old key's signature and version 2 demands the new one's, so
  // both must sign.
  s.repo.signers("root") = {old_root, &new_root};
  s.repo.publish_root();
  // The server still offers a timestamp signed with the revoked key, with a high version.
  s.repo.signed_of("timestamp")["version"] = 50;
  s.repo.publish();
  EXPECT_THAT(s.refresh_error(), HasSubstr("timestamp.json: signatures of 0 distinct keys"));
  // Signed with the new key, a lower version is accepted: the old timestamp's version came
  // from a revoked key and was dropped with it.
  EXPECT_FALSE(std::filesystem::exists(s.metadata_dir / "timestamp.json"));
  s.repo.signers("timestamp") = {&new_timestamp};
  s.repo.signed_of("timestamp")["version"] = 3;
  s.repo.publish();
  EXPECT_EQ(s.refresh_error(), "");

  // Version 3 must carry the threshold of version 2's root keys and of its own.
  const tuf::SigningKey& third_root = s.repo.new_key();
  root["roles"]["root"]["keyids"] = Json::array();
  s.repo.add_root_key("root", third_root);
  s.repo.bump("root");
  // Satisfies version 2, whose root key this is, but not version 3 itself, which now lists only
  // the third key.
  s.repo.signers("root") = {&new_root};
  s.repo.publish_root();
  EXPECT_THAT(s.refresh_error(), HasSubstr("3.root.json (its own keys)"));
  // The opposite half. The version is not bumped, so 3.root.json is overwritten, and the check
  // against version 2 shows that the refused file did not become trusted.
  s.repo.signers("root") = {&third_root};
  s.repo.publish_root();
  EXPECT_THAT(s.refresh_error(), HasSubstr("3.root.json (keys of root version 2)"));
  s.repo.signers("root") = {&new_root, &third_root};
  s.repo.publish_root();
  EXPECT_EQ(s.refresh_error(), "");
}

TEST(Client, AnExpiredIntermediateRootIsOnlyAStep) {
  Scenario s;
  s.repo.signed_of("root")["expires"] = tuf_test::expires_in(-60);
  s.repo.bump("root");
  s.repo.publish_root();
  // With version 2 as the newest root, its expiry is final and the refresh fails.
  EXPECT_THAT(s.refresh_error(), HasSubstr("expired"));
  s.repo.signed_of("root")["expires"] = tuf_test::expires_in(3600);
  // Version 3 is in date, so passing through the expired version 2 is allowed: expiry counts only
  // for the root at which the search ends.
  s.repo.bump("root");
  s.repo.publish_root();
  EXPECT_EQ(s.refresh_error(), "");
}

TEST(Client, ToleratesUnknownMembersKeysAndSchemes) {
  Scenario s;
  Json& root = s.repo.signed_of("root");
  root["x-vendor"] = {{"nested", {1, 2}}};
  root["keys"]["future-key"] = {{"keytype", "sphincs"}, {"scheme", "sphincs-shake"},
                                {"keyval", {{"public", "00"}}}, {"extra", true}};
  // The targets role now names a key of an unknown type. Its threshold is still 1, so the known
  // key suffices and the unknown one has to be skipped without an error.
  root["roles"]["targets"]["keyids"].push_back("future-key");
  // An unknown role that no key could ever satisfy; it must not make the root invalid.
  root["roles"]["mirror"] = {{"keyids", Json::array()}, {"threshold", 1}};
  s.repo.bump("root");
  s.repo.publish_root();
  s.repo.signed_of("targets")["x-note"] = "hello";
  s.repo.add_target("a", "b", "targets", {{"anything", {{"goes", nullptr}}}});
  next_state(s);
  s.repo.publish();
  auto client = s.client();
  EXPECT_TRUE(client.find_target("a"));
}

TEST(Client, BrokenLocalFilesAreFetchedAgainButTheRootIsRequired) {
  Scenario s;
  s.repo.add_target("a", "b");
  next_state(s);
  s.repo.publish();
  ASSERT_EQ(s.refresh_error(), "");
  // Two kinds of damage: this file is not JSON at all, while the next one parses but lacks the
  // members of signed metadata.
  std::ofstream(s.metadata_dir / "snapshot.json") << "garbage";
  std::ofstream(s.metadata_dir / "targets.json") << "{}";
  s.take_requests();
  EXPECT_EQ(s.refresh_error(), "");
  EXPECT_THAT(s.take_requests(), ::testing::Contains("/metadata/snapshot.json"));
  EXPECT_EQ(read_file(s.metadata_dir / "targets.json"),
            read_file(s.repo.metadata_dir() / "targets.json"));
  // An invalid trusted root stops the refresh before any request.
  std::ofstream(s.metadata_dir / "root.json") << "{\"signed\": {}, \"signatures\": []}";
  EXPECT_THAT(s.refresh_error(), HasSubstr("trusted root.json"));
  std::filesystem::remove(s.metadata_dir / "root.json");
  EXPECT_THAT(s.refresh_error(), HasSubstr("no trusted root"));
  // The log was last emptied before root.json was damaged, so this covers both the invalid and the
  // missing root.
  EXPECT_TRUE(s.take_requests().empty());
}

}  // namespace
