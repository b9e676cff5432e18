// tests/tuf/metadata_test.cpp: malformed metadata is refused with tuf::Error, never a crash.
#include "tuf/metadata.h"

#include "tuf/error.h"

#include <gtest/gtest.h>

namespace {

using tuf::Json;

const Json VALID_TARGETS = Json::parse(R"({
  "_type": "targets", "spec_version": "1.0.31", "version": 3,
  "expires": "2030-01-01T00:00:00Z",
  "targets": {"a/b.tgz": {"length": 4, "hashes": {"sha256": "AB"}, "custom": {"v": "6.1"}}},
  "delegations": {"keys": {}, "roles": [
    {"name": "r", "keyids": [], "threshold": 1, "terminating": false, "paths": ["a/*"]}]},
  "unknown": {"members": ["are", "ignored"]}
})");

TEST(Metadata, ReadsValidTargetsAndIgnoresUnknownMembers) {
  auto targets = tuf::parse_targets(VALID_TARGETS, "targets.json");
  EXPECT_EQ(targets.common.version, 3u);
  const tuf::TargetInfo& info = targets.targets.at("a/b.tgz");
  EXPECT_EQ(info.length, 4u);
  EXPECT_EQ(info.hashes.at("sha256"), "ab");
  EXPECT_EQ(info.custom["v"], "6.1");
  ASSERT_TRUE(targets.delegations);
  EXPECT_EQ(targets.delegations->roles.at(0).name, "r");
}

TEST(Metadata, RefusesMalformedTargets) {
  struct Case {
    const char* pointer;
    Json value;  // null: remove the member
  };
  const Case cases[] = {
      {"/_type", "root"},
      {"/_type", nullptr},
      {"/spec_version", "2.0.0"},
      {"/spec_version", "1"},
      {"/spec_version", "1.0.x"},
      {"/spec_version", 1},
      {"/version", 0},
      {"/version", -1},
      {"/version", 1.5},
      {"/version", "3"},
      {"/expires", "2030-01-01 00:00:00"},
      {"/expires", "2030-13-01T00:00:00Z"},
      {"/expires", "2030-01-01T00:00:00+01:00"},
      {"/expires", nullptr},
      {"/targets", Json::array()},
      {"/targets/a~1b.tgz/length", -4},
      {"/targets/a~1b.tgz/hashes", Json::object()},
      {"/targets/a~1b.tgz/hashes/sha256", 5},
      {"/delegations/keys", Json::array()},
      {"/delegations/roles/0/paths", "a/*"},
      {"/delegations/roles/0/threshold", 0},
      {"/delegations/roles/0/terminating", "no"},
      {"/delegations/roles/0/name", "snapshot"},
      {"/delegations/roles/0/path_hash_prefixes", Json::array({"ab"})},
      {"/delegations/roles/1", VALID_TARGETS["delegations"]["roles"][0]},
      {"/delegations/succinct_roles",
       Json::parse(R"({"keyids": [], "threshold": 1, "bit_length": 4, "name_prefix": "b"})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pointer) + " = " + c.value.dump());
    Json doc = VALID_TARGETS;
    Json::json_pointer pointer(c.pointer);
    if (c.value.is_null()) {
      doc[pointer.parent_pointer()].erase(pointer.back());
    } else {
      doc[pointer] = c.value;
    }
    EXPECT_THROW(tuf::parse_targets(doc, "targets.json"), tuf::Error);
  }
}

TEST(Metadata, RefusesMalformedEnvelopesAndRoots) {
  const char* envelopes[] = {
      "[]",
      "{\"signed\": {}}",
      "{\"signatures\": {}, \"signed\": {}}",
      "{\"signatures\": [{\"keyid\": 1, \"sig\": \"00\"}], \"signed\": {}}",
      "{\"signatures\": [], \"signed\": []}",
      "{\"signatures\": [], \"signed\": {\"f\": 0.5}}",
      "{\"signatures\": [], \"signed\": {}, \"signed\": {}}",
      "\xef\xbb\xbf{}",
      "nul",
  };
  for (const char* text : envelopes) {
    SCOPED_TRACE(text);
    EXPECT_THROW(tuf::parse_envelope(text, "x.json"), tuf::Error);
  }
  const char* roots[] = {
      R"({"_type": "root", "spec_version": "1.0", "version": 1,
          "expires": "2030-01-01T00:00:00Z", "keys": {}, "roles": {}})",
      R"({"_type": "root", "spec_version": "1.0", "version": 1,
          "expires": "2030-01-01T00:00:00Z", "keys": {"k": {"keytype": "x"}},
          "roles": {"root": {"keyids": [], "threshold": 1}}})",
      R"({"_type": "root", "spec_version": "1.0", "version": 1,
          "expires": "2030-01-01T00:00:00Z", "keys": {}, "consistent_snapshot": 1,
          "roles": {"root": {"keyids": [], "threshold": 1},
                    "timestamp": {"keyids": [], "threshold": 1},
                    "snapshot": {"keyids": [], "threshold": 1},
                    "targets": {"keyids": [], "threshold": 1}}})",
  };
  for (const char* text : roots) {
    SCOPED_TRACE(text);
    EXPECT_THROW(tuf::parse_root(Json::parse(text), "root.json"), tuf::Error);
  }
}

TEST(Metadata, ReadsUtcTimes) {
  EXPECT_EQ(tuf::parse_utc_time("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(tuf::parse_utc_time("2001-09-09T01:46:40Z"), 1000000000);
  EXPECT_FALSE(tuf::parse_utc_time("2001-09-09T01:46:40.000Z"));
  EXPECT_FALSE(tuf::parse_utc_time("2001-09-09T01:46:4aZ"));
}

}  // namespace
