// tests/tuf/metadata_test.cpp: malformed metadata is refused with tuf::Error, never a crash.
#include "tuf/metadata.h"

#include "tuf/error.h"

#include <gtest/gtest.h>

namespace {

using tuf::Json;

// The starting document for the malformed and mutated cases below. It has to be accepted as it
// stands, which the first test shows; otherwise a refusal would prove nothing about the member
// that was changed.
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
  // The document spells this hash "AB"; the parser turns it into lower case, so later comparisons
  // need not care about case.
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
  // Each row changes one place, named by a JSON pointer in which "~1" stands for "/", so
  // "/targets/a~1b.tgz/length" reaches the target "a/b.tgz". The last rows are well formed by
  // themselves and refused for what they clash with: a top-level role's name, hash prefixes beside
  // paths, a second role named "r", and succinct roles beside a role list.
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
    // A fresh copy for each row, so that a refusal comes from this row's change alone.
    Json doc = VALID_TARGETS;
    Json::json_pointer pointer(c.pointer);
    if (c.value.is_null()) {
      // A member can only be erased through the object that holds it. For "/_type" the parent
      // pointer is empty and means the whole document.
      doc[pointer.parent_pointer()].erase(pointer.back());
    } else {
      // Assignment also creates what is missing: "/delegations/roles/1" appends a second role to
      // the one-element array, and "succinct_roles" becomes a new member.
      doc[pointer] = c.value;
    }
    EXPECT_THROW(tuf::parse_targets(doc, "targets.json"), tuf::Error);
  }
}

TEST(Metadata, RefusesMalformedEnvelopesAndRoots) {
  // Two of these are valid JSON that an ordinary parser takes without complaint, the fraction 0.5
  // and the repeated "signed" member, so parse_envelope has to look for them itself.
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
  // The first root has no roles at all. The second defines only "root" and has a key without its
  // value. The third names all four top-level roles, but its consistent_snapshot is the number 1
  // and not a boolean.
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

// A text that is refused gives a result that tests false, without an exception. Time 0 is still a
// proper result, as the first line checks.
TEST(Metadata, ReadsUtcTimes) {
  EXPECT_EQ(tuf::parse_utc_time("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(tuf::parse_utc_time("2001-09-09T01:46:40Z"), 1000000000);
  // Days past a month's end and a leap second roll over, as timegm() has them.
  EXPECT_EQ(tuf::parse_utc_time("2024-02-30T00:00:00Z"), 1709251200);  // 2024-03-01
  EXPECT_EQ(tuf::parse_utc_time("2016-12-31T23:59:60Z"), 1483228800);  // 2017-01-01
  EXPECT_EQ(tuf::parse_utc_time("2038-01-19T03:14:08Z"), 2147483648);  // past 32 bits
  EXPECT_FALSE(tuf::parse_utc_time("2024-13-01T00:00:00Z"));
  EXPECT_FALSE(tuf::parse_utc_time("2001-09-09T01:46:40.000Z"));
  EXPECT_FALSE(tuf::parse_utc_time("2001-09-09T01:46:4aZ"));
}

}  // namespace

namespace {

// Mutated copies of real signed metadata (flipped, inserted and cut bytes) give tuf::Error
// or a result, never another exception or a crash; ASan and UBSan watch this test.
TEST(Metadata, MutatedInputOnlyEverFailsWithTufError) {
  // An Ed25519 signature has 64 bytes, so the one-byte "00" takes the root through signature
  // checking without being able to meet the threshold.
  const std::string root = R"({"signatures": [{"keyid": "ab", "sig": "00"}], "signed": {
    "_type": "root", "spec_version": "1.0.31", "version": 1, "consistent_snapshot": true,
    "expires": "2030-01-01T00:00:00Z",
    "keys": {"ab": {"keytype": "ed25519", "scheme": "ed25519", "keyval": {"public":
      "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"}}},
    "roles": {"root": {"keyids": ["ab"], "threshold": 1},
      "timestamp": {"keyids": ["ab"], "threshold": 1},
      "snapshot": {"keyids": ["ab"], "threshold": 1},
      "targets": {"keyids": ["ab"], "threshold": 1}}}})";
  const std::string targets = "{\"signatures\": [], \"signed\": " + VALID_TARGETS.dump() + "}";
  const std::string snapshot = R"({"signatures": [], "signed": {"_type": "snapshot",
    "spec_version": "1.0", "version": 2, "expires": "2030-01-01T00:00:00Z",
    "meta": {"targets.json": {"version": 1, "length": 3, "hashes": {"sha256": "ab"}}}}})";
  // Mostly JSON punctuation and the characters of numbers and escapes, so that edits often hit the
  // structure of the text. The byte 0xff never occurs in valid UTF-8. The space after it also ends
  // the hex escape.
  const std::string alphabet = "{}[]\":,0123456789-.eE\\u\xff ";
  // A fixed start value makes every run try the same 9000 texts, so a failure can be repeated.
  std::uint32_t state = 12345;
  auto next = [&state] {
    // Unsigned arithmetic wraps modulo 2^32, which is well defined. The low eight bits are dropped
    // because in such a generator they repeat after short cycles, and the callers take remainders
    // that would show it.
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  for (const std::string& seed : {root, targets, snapshot}) {
    for (int round = 0; round < 3000; ++round) {
      std::string text = seed;
      for (int edits = 1 + static_cast<int>(next() % 3); edits > 0; --edits) {
        // The text must not be empty here, or the remainder would divide by zero; the check at the
        // end of the loop body keeps that true for the next edit.
        std::size_t at = next() % text.size();
        switch (next() % 3) {
          case 0: text[at] = alphabet[next() % alphabet.size()]; break;
          case 1: text.insert(at, 1, alphabet[next() % alphabet.size()]); break;
          // Cuts one to eight bytes; erase() stops at the end of the text when fewer are left.
          default: text.erase(at, 1 + next() % 8); break;
        }
        if (text.empty()) text.push_back('{');  // assigning a literal trips GCC 12's -Wrestrict
      }
      SCOPED_TRACE(text);
      try {
        tuf::Envelope envelope = tuf::parse_envelope(text, "fuzz");
        const tuf::Json& part = envelope.signed_part;
        // The type is checked before get() because a number under "_type" would make the JSON
        // library throw its own exception, and the test would count that as an escape.
        auto member = part.find("_type");
        const std::string type =
            member != part.end() && member->is_string() ? member->get<std::string>() : "";
        if (type == "root") {
          tuf::RootMeta meta = tuf::parse_root(part, "fuzz");
          // at() throws std::out_of_range for a missing role, so this line also relies on
          // parse_root refusing a root without "root" among its roles.
          tuf::verify_threshold(envelope, meta.keys, meta.roles.at("root"), "fuzz");
        } else if (type == "targets") {
          tuf::parse_targets(part, "fuzz");
        } else {
          // Missing and unknown types end up here too, and parse_snapshot has to refuse them with
          // tuf::Error.
          tuf::parse_snapshot(part, "fuzz");
        }
      } catch (const tuf::Error&) {
        // The expected outcome for most mutations.
      } catch (const std::exception& other) {
        // Records the failure without leaving the test, so the remaining rounds still run.
        ADD_FAILURE() << "escaped: " << other.what();
      }
    }
  }
}

}  // namespace
