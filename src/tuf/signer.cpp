// tuf/signer.cpp: key generation and signing through libcrypto.
#include "tuf/signer.h"

#include "tuf/canonical_json.h"
#include "tuf/error.h"
#include "tuf/hashing.h"
#include "tuf/openssl_handles.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace tuf {
namespace {

// Creates or loads private keys, exports them, and signs metadata with them. A SigningKey pairs a
// KeyType with an owned EVP_PKEY, and the small switch functions map that type to the names, key
// ids and generation parameters libcrypto and the metadata need. sign_metadata() serialises the
// signed part once, then asks each key for its id and its signature over those bytes. The id is a
// hash of public_json(), so a change to that output changes the ids of existing keys. Failures of
// libcrypto calls go through fail(), which empties the error queue and throws.
void free_pkey(void* key) { EVP_PKEY_free(static_cast<EVP_PKEY*>(key)); }

EVP_PKEY* as_pkey(const std::unique_ptr<void, void (*)(void*)>& key) {
  return static_cast<EVP_PKEY*>(key.get());
}

[[noreturn]] void fail(const std::string& what) {
  ERR_clear_error();
  throw Error("signing key: " + what);
}

std::string bio_text(BIO* bio) {
  // Points into the BIO's own buffer, so the text is copied out before the caller frees the BIO.
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

const char* scheme_of(KeyType type) {
  switch (type) {
    case KeyType::ED25519: return "ed25519";
    case KeyType::RSA: return "rsassa-pss-sha256";
    case KeyType::ECDSA_P256: return "ecdsa-sha2-nistp256";
    case KeyType::ECDSA_P384: return "ecdsa-sha2-nistp384";
  }
  return "";
}

const char* keytype_of(KeyType type) {
  switch (type) {
    case KeyType::ED25519: return "ed25519";
    case KeyType::RSA: return "rsa";
    case KeyType::ECDSA_P256:
    // Both curves are listed as "ecdsa"; the scheme tells them apart, and PublicKey accepts that
    // pairing.
    case KeyType::ECDSA_P384: return "ecdsa";
  }
  return "";
}

EVP_PKEY* generate_pkey(KeyType type, int rsa_bits) {
  switch (type) {
    case KeyType::ED25519: return EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    case KeyType::RSA:
      // EVP_PKEY_Q_keygen is variadic and reads the RSA size as a size_t, so an int passed without
      // the cast would be read with the wrong width.
      return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(rsa_bits));
    case KeyType::ECDSA_P256: return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    case KeyType::ECDSA_P384: return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  }
  return nullptr;
}

int base_id_of(KeyType type) {
  switch (type) {
    case KeyType::ED25519: return EVP_PKEY_ED25519;
    case KeyType::RSA: return EVP_PKEY_RSA;
    case KeyType::ECDSA_P256:
    case KeyType::ECDSA_P384: return EVP_PKEY_EC;
  }
  return 0;
}

}  // namespace

// Takes ownership of `key`; free_pkey releases it when the object dies.
SigningKey::SigningKey(KeyType type, void* key) : m_type(type), m_key(key, free_pkey) {}
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;
SigningKey::~SigningKey() = default;

SigningKey SigningKey::generate(KeyType type, int rsa_bits) {
  EVP_PKEY* key = generate_pkey(type, rsa_bits);
  if (key == nullptr) fail(std::string("cannot generate a ") + scheme_of(type) + " key");
  return SigningKey(type, key);
}

SigningKey SigningKey::from_private_pem(KeyType type, const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (key == nullptr) fail("not a readable PEM private key");
  // Wrapped before the type check, so that the exception from fail() still frees the key.
  SigningKey result(type, key);
  if (EVP_PKEY_get_base_id(key) != base_id_of(type)) {
    fail(std::string("PEM key is not of type ") + scheme_of(type));
  }
  return result;
}

std::string SigningKey::private_pem() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The null cipher writes the key unencrypted, the form from_private_pem() reads.
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), as_pkey(m_key), nullptr, nullptr, 0,
                                            nullptr, nullptr) != 1) {
    fail("cannot write private key");
  }
  return bio_text(bio.get());
}

nlohmann::ordered_json SigningKey::public_json() const {
  std::string value;
  if (m_type == KeyType::ED25519) {
    unsigned char raw[32];
    // In and out: the buffer's capacity before the call, the bytes written after it.
    std::size_t size = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(as_pkey(m_key), raw, &size) != 1) fail("no public key");
    value = to_hex(std::string_view(reinterpret_cast<const char*>(raw), size));
  } else {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), as_pkey(m_key)) != 1) fail("no public key");
    value = bio_text(bio.get());
  }
  // A braced list of pairs that each start with a string becomes a JSON object, so the doubled
  // braces make "keyval" an object holding "public", not an array.
  return {{"keytype", keytype_of(m_type)},
          {"scheme", scheme_of(m_type)},
          {"keyval", {{"public", value}}}};
}

std::string SigningKey::keyid() const { return key_id(public_json()); }

std::string SigningKey::sign(std::string_view message) const {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // Null for Ed25519, as in verify_with(); the digests of the other types must match the ones
  // chosen there.
  const EVP_MD* md = nullptr;
  if (m_type == KeyType::RSA || m_type == KeyType::ECDSA_P256) md = EVP_sha256();
  if (m_type == KeyType::ECDSA_P384) md = EVP_sha384();
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, as_pkey(m_key)) != 1) {
    fail("cannot start signing");
  }
  if (m_type == KeyType::RSA &&
      (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
       EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) != 1 ||
       EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1)) {
    fail("cannot set RSA-PSS padding");
  }
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  std::size_t size = 0;
  // With a null buffer this call only reports the largest possible size. The one-shot function is
  // used because Ed25519 cannot sign in streamed updates.
  if (EVP_DigestSign(ctx.get(), nullptr, &size, data, message.size()) != 1) fail("sign failed");
  std::string signature(size, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size, data,
                     message.size()) != 1) {
    fail("sign failed");
  }
  // A DER-encoded ECDSA signature varies in length: the first call may report 72 bytes for P-256
  // and the second write 70. Without the cut, trailing zero bytes would end up in the hex text.
  signature.resize(size);
  return to_hex(signature);
}

std::string key_id(const nlohmann::ordered_json& public_key) {
  return hash_hex("sha256", canonical_json(public_key));
}

nlohmann::ordered_json sign_metadata(const nlohmann::ordered_json& signed_part,
                                     const std::vector<const SigningKey*>& keys) {
  // The signatures cover these canonical bytes, not the text of the returned document, so a
  // verifier has to canonicalise "signed" again.
  const std::string message = canonical_json(signed_part);
  nlohmann::ordered_json signatures = nlohmann::ordered_json::array();
  // The pointers are borrowed and must not be null. An empty list gives an empty "signatures"
  // array.
  for (const SigningKey* key : keys) {
    signatures.push_back({{"keyid", key->keyid()}, {"sig", key->sign(message)}});
  }
  return {{"signatures", signatures}, {"signed", signed_part}};
}

}  // namespace tuf
