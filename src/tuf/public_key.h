// tuf/public_key.h: a key listed in metadata and the check of one signature with it.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace tuf {

// One public key as metadata lists it: {"keytype", "scheme", "keyval": {"public"}}.
// Supported pairs: ed25519/ed25519 (hex key), rsa/rsassa-pss-sha256 (PEM, at least 2048
// bits), ecdsa or ecdsa-sha2-nistp256/ecdsa-sha2-nistp256 and the nistp384 pair (PEM).
// A key of another type or scheme, or whose value cannot be decoded, is kept but verifies
// no signature, so a root may list keys this client does not know. Copyable, immutable,
// safe to share between threads.
class PublicKey {
 public:
  // Throws tuf::Error naming `where` when the object lacks "keytype", "scheme" or "keyval"
  // or they have the wrong JSON type.
  static PublicKey from_json(const nlohmann::ordered_json& key, const std::string& where);

  // True when `signature_hex` is a valid signature of `message` under this key.
  bool verify(std::string_view signature_hex, std::string_view message) const;

  bool supported() const { return m_key != nullptr; }
  // Type, scheme and key value: equal for two entries that are the same key.
  const std::string& identity() const { return m_identity; }

 private:
  std::shared_ptr<void> m_key;  // EVP_PKEY, freed by its deleter; null when unsupported
  std::string m_scheme;
  std::string m_identity;
};

}  // namespace tuf
