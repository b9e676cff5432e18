// tests/tuf/signature_test.cpp: the signature schemes, our signer, and threshold counting.
#include "tuf/canonical_json.h"
#include "tuf/error.h"
#include "tuf/metadata.h"
#include "tuf/public_key.h"
#include "tuf/signer.h"

#include <gtest/gtest.h>

namespace {

using tuf::Json;
using tuf::KeyType;

// Checks key parsing, signing, verification and the counting behind role thresholds. Keys pass
// from SigningKey through public_json() into PublicKey::from_json(), so one class signs and the
// other verifies, while the fixed RFC vector ties verification to a signature our signer did not
// make. The last test labels signatures by hand and gives the envelopes to verify_threshold().
TEST(Signature, Ed25519MatchesTheRfc8032Vector) {
  // RFC 8032, section 7.1, test 1: empty message.
  const Json key = {{"keytype", "ed25519"}, {"scheme", "ed25519"},
                    {"keyval", {{"public",
                                 "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"}}}};
  const std::string sig =
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
      "1cf9b46bd25bf5f0595bbe24655141438e7a100b";
  auto public_key = tuf::PublicKey::from_json(key, "rfc");
  EXPECT_TRUE(public_key.verify(sig, ""));
  EXPECT_FALSE(public_key.verify(sig, "x"));
}

TEST(Signature, EverySchemeSignsAndVerifies) {
  const std::pair<KeyType, const char*> types[] = {{KeyType::ED25519, "ed25519"},
                                                   {KeyType::RSA, "rsassa-pss-sha256"},
                                                   {KeyType::ECDSA_P256, "ecdsa-sha2-nistp256"},
                                                   {KeyType::ECDSA_P384, "ecdsa-sha2-nistp384"}};
  for (const auto& [type, scheme] : types) {
    SCOPED_TRACE(scheme);
    auto key = tuf::SigningKey::generate(type, 2048);
    EXPECT_EQ(key.public_json()["scheme"], scheme);
    auto public_key = tuf::PublicKey::from_json(key.public_json(), "key");
    // An unsupported key verifies nothing, so going on would only bury the cause under failed
    // verifications.
    ASSERT_TRUE(public_key.supported());
    const std::string sig = key.sign("message");
    EXPECT_TRUE(public_key.verify(sig, "message"));
    EXPECT_FALSE(public_key.verify(sig, "messagE"));
    std::string flipped = sig;
    // Swaps one hex digit for another, '0' for '1' and the rest for '0', so the signature keeps
    // its length and stays valid hex. Index 10 is the high half of the sixth byte.
    flipped[10] = flipped[10] == '0' ? '1' : '0';
    EXPECT_FALSE(public_key.verify(flipped, "message"));
    // The private key survives a PEM round trip.
    auto again = tuf::SigningKey::from_private_pem(type, key.private_pem());
    EXPECT_EQ(again.keyid(), key.keyid());
    // RSA-PSS and ECDSA signatures of one message can differ from run to run, so the reloaded key
    // is proved against the original public key and not by comparing signatures.
    EXPECT_TRUE(public_key.verify(again.sign("m2"), "m2"));
  }
}

TEST(Signature, UnknownOrBrokenKeysVerifyNothingAndDoNotThrow) {
  auto ec = tuf::SigningKey::generate(KeyType::ECDSA_P256);
  Json with_wrong_curve = ec.public_json();
  // Only the scheme changes: the key value still holds a P-256 point, which does not fit the P-384
  // scheme now named.
  with_wrong_curve["scheme"] = "ecdsa-sha2-nistp384";
  // In order: an unknown key type, a public value that is not hex, a missing public value, text
  // that is no PEM key, and a curve that contradicts the scheme.
  const Json keys[] = {
      {{"keytype", "sphincs"}, {"scheme", "sphincs-shake"}, {"keyval", {{"public", "00"}}}},
      {{"keytype", "ed25519"}, {"scheme", "ed25519"}, {"keyval", {{"public", "zz"}}}},
      {{"keytype", "ed25519"}, {"scheme", "ed25519"}, {"keyval", {{"private", "00"}}}},
      {{"keytype", "rsa"}, {"scheme", "rsassa-pss-sha256"}, {"keyval", {{"public", "-----"}}}},
      with_wrong_curve,
  };
  for (const Json& key : keys) {
    SCOPED_TRACE(key.dump());
    auto public_key = tuf::PublicKey::from_json(key, "key");
    EXPECT_FALSE(public_key.supported());
    // A genuine signature by the key behind with_wrong_curve, so in that case the refusal comes
    // from the key's description and not from a bad signature.
    EXPECT_FALSE(public_key.verify(ec.sign("m"), "m"));
    EXPECT_FALSE(public_key.verify("not hex", "m"));
  }
  // With neither scheme nor keyval the document is malformed, which throws, unlike the complete
  // but unusable keys above.
  EXPECT_THROW(tuf::PublicKey::from_json({{"keytype", "ed25519"}}, "key"), tuf::Error);
}

TEST(Signature, KeyIdIsTheHashOfTheCanonicalKey) {
  auto key = tuf::SigningKey::generate(KeyType::ED25519);
  // A SHA-256 digest has 32 bytes, hence 64 hex digits.
  EXPECT_EQ(key.keyid().size(), 64u);
  EXPECT_EQ(key.keyid(), tuf::key_id(key.public_json()));
}

// Threshold checks: a key counted twice (listed twice, or under two key ids) counts once.
TEST(Signature, ThresholdCountsDistinctKeys) {
  auto a = tuf::SigningKey::generate(KeyType::ED25519);
  auto b = tuf::SigningKey::generate(KeyType::ED25519);
  const Json signed_part = {{"x", 1}};
  const std::string message = tuf::canonical_json(signed_part);
  // Three ids for two distinct keys: "a" and "a-again" hold the same public key.
  std::map<std::string, tuf::PublicKey> keys{
      {"a", tuf::PublicKey::from_json(a.public_json(), "a")},
      {"a-again", tuf::PublicKey::from_json(a.public_json(), "a")},
      {"b", tuf::PublicKey::from_json(b.public_json(), "b")}};
  // The id is only a label beside the signature and need not belong to the signing key. {"a", &b}
  // gives a valid signature by b listed under a's id.
  auto envelope = [&](std::vector<std::pair<std::string, const tuf::SigningKey*>> sigs) {
    tuf::Envelope e{signed_part, message, {}};
    for (auto& [id, key] : sigs) e.signatures.push_back({id, key->sign(message)});
    return e;
  };
  struct Case {
    const char* name;
    tuf::Envelope envelope;
    tuf::Role role;
    bool ok;
  };
  // Each role is its key ids, then its threshold. In "signer not in role" both signatures are
  // valid, but b is not among the role's ids, so one of the two required remains.
  const Case cases[] = {
      {"two keys", envelope({{"a", &a}, {"b", &b}}), {{"a", "b"}, 2}, true},
      {"same signature twice", envelope({{"a", &a}, {"a", &a}}), {{"a", "b"}, 2}, false},
      {"key id listed twice", envelope({{"a", &a}}), {{"a", "a"}, 2}, false},
      {"one key under two ids", envelope({{"a", &a}, {"a-again", &a}}),
       {{"a", "a-again"}, 2}, false},
      {"signer not in role", envelope({{"a", &a}, {"b", &b}}), {{"a"}, 2}, false},
      {"wrong key for id", envelope({{"a", &b}}), {{"a"}, 1}, false},
      {"no signatures", envelope({}), {{"a"}, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ok) {
      EXPECT_NO_THROW(tuf::verify_threshold(c.envelope, keys, c.role, "role"));
    } else {
      EXPECT_THROW(tuf::verify_threshold(c.envelope, keys, c.role, "role"), tuf::Error);
    }
  }
}

}  // namespace
