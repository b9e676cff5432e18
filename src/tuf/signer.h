// tuf/signer.h: our own signing keys and the signing of metadata in the TUF document shape.
// Used by the tests' repositories and by the release tool; the client only verifies.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tuf {

enum class KeyType { ED25519, RSA, ECDSA_P256, ECDSA_P384 };

// A private signing key. Move-only. The private key never appears in any message.
class SigningKey {
 public:
  // A fresh random key; `rsa_bits` applies to RSA only. Throws tuf::Error.
  static SigningKey generate(KeyType type, int rsa_bits = 3072);
  // Reads an unencrypted PKCS#8 PEM private key of the given type (as private_pem()
  // writes). Throws tuf::Error without quoting the key.
  static SigningKey from_private_pem(KeyType type, const std::string& pem);

  SigningKey(SigningKey&&) noexcept;
  SigningKey& operator=(SigningKey&&) noexcept;
  ~SigningKey();

  std::string private_pem() const;
  // The public key as metadata lists it: {"keytype", "scheme", "keyval": {"public"}}.
  nlohmann::ordered_json public_json() const;
  // The key's id: sha256 of the canonical JSON of public_json(), in hex.
  std::string keyid() const;
  // The signature of `message` in hex (RSA-PSS with a salt of digest length; ECDSA as DER).
  std::string sign(std::string_view message) const;

 private:
  SigningKey(KeyType type, void* key);
  KeyType m_type;
  std::unique_ptr<void, void (*)(void*)> m_key;
};

// The key id of a listed public key: sha256 hex of its canonical JSON.
std::string key_id(const nlohmann::ordered_json& public_key);

// The whole metadata document {"signatures": [...], "signed": signed_part} with one
// signature per key over the canonical JSON of `signed_part`. Throws tuf::Error.
nlohmann::ordered_json sign_metadata(const nlohmann::ordered_json& signed_part,
                                     const std::vector<const SigningKey*>& keys);

}  // namespace tuf
