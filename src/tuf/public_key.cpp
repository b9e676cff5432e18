// tuf/public_key.cpp: decoding of listed keys and signature checks through libcrypto.
#include "tuf/public_key.h"

#include "tuf/error.h"
#include "tuf/hashing.h"
#include "tuf/openssl_handles.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>

namespace tuf {
namespace {

// Turns a key entry from metadata into a libcrypto key and checks signatures with it. from_json()
// reads the fields, and decode() chooses a decoder by type and scheme and answers null for a pair
// or value it does not accept. A missing "keytype", "scheme" or "keyval" throws, while an
// undecodable value still gives an object, whose verify() is then false. The stored scheme later
// selects digest and padding in verify_with(). Both public functions clear libcrypto's error queue
// after using it, because the queue belongs to the thread and stale entries would confuse later
// calls.
const std::string& member_string(const nlohmann::ordered_json& object, const char* name,
                                 const std::string& where) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) {
    throw Error(where + ": \"" + name + "\" must be a string");
  }
  return it->get_ref<const std::string&>();
}

EVP_PKEY* decode_ed25519(const std::string& hex) {
  auto raw = from_hex(hex);
  // A raw Ed25519 public key is 32 bytes, so 64 hex digits. The caller owns the returned key.
  if (!raw || raw->size() != 32) return nullptr;
  return EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                     reinterpret_cast<const unsigned char*>(raw->data()),
                                     raw->size());
}

PkeyPtr decode_pem(const std::string& pem) {
  // The cap comes before the cast to int below, so the length cannot be truncated. The BIO reads
  // `pem` in place and must not outlive it.
  if (pem.size() > 16384) return nullptr;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  return PkeyPtr(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

bool has_curve(EVP_PKEY* key, const char* curve) {
  char name[64] = {};
  std::size_t length = 0;
  if (EVP_PKEY_get_group_name(key, name, sizeof name, &length) != 1) return false;
  return std::strcmp(name, curve) == 0;
}

// Decodes the key value for a supported type and scheme pair; null otherwise.
EVP_PKEY* decode(const std::string& type, const std::string& scheme, const std::string& value) {
  if (type == "ed25519" && scheme == "ed25519") return decode_ed25519(value);
  bool rsa = type == "rsa" && scheme == "rsassa-pss-sha256";
  // The generic type "ecdsa" goes with either curve, a curve-specific type only with its own
  // scheme: "ecdsa-sha2-nistp256" with "ecdsa-sha2-nistp384" sets neither flag and ends as null.
  bool p256 = (type == "ecdsa" || type == "ecdsa-sha2-nistp256") &&
              scheme == "ecdsa-sha2-nistp256";
  bool p384 = (type == "ecdsa" || type == "ecdsa-sha2-nistp384") &&
              scheme == "ecdsa-sha2-nistp384";
  if (!rsa && !p256 && !p384) return nullptr;
  PkeyPtr key = decode_pem(value);
  if (!key) return nullptr;
  // The PEM text carries its own key type, so it is compared with the declared one: an EC key
  // listed as "rsa" is refused, as is an RSA key of 2047 bits.
  if (rsa && (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA ||
              EVP_PKEY_get_bits(key.get()) < 2048)) {
    return nullptr;
  }
  if ((p256 || p384) && (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC ||
                         !has_curve(key.get(), p256 ? "prime256v1" : "secp384r1"))) {
    return nullptr;
  }
  // Ownership passes to the caller here; on the earlier returns PkeyPtr frees the key.
  return key.release();
}

bool verify_with(EVP_PKEY* key, const std::string& scheme, const std::string& signature,
                 std::string_view message) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  // Stays null for Ed25519, which hashes internally and accepts no separate digest.
  const EVP_MD* md = nullptr;
  if (scheme == "rsassa-pss-sha256" || scheme == "ecdsa-sha2-nistp256") md = EVP_sha256();
  if (scheme == "ecdsa-sha2-nistp384") md = EVP_sha384();
  // Belongs to `ctx` and is freed with it, so it gets no handle of its own.
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) != 1) return false;
  if (scheme == "rsassa-pss-sha256") {
    // Any salt length is accepted: signers differ (digest length, maximum length).
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) != 1) {
      return false;
    }
  }
  // A mismatch gives 0 and other failures may give a negative value, so only 1 counts as valid.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace

PublicKey PublicKey::from_json(const nlohmann::ordered_json& key, const std::string& where) {
  if (!key.is_object()) throw Error(where + ": a key must be a JSON object");
  const std::string& type = member_string(key, "keytype", where);
  const std::string& scheme = member_string(key, "scheme", where);
  auto keyval = key.find("keyval");
  if (keyval == key.end() || !keyval->is_object()) {
    throw Error(where + ": \"keyval\" must be an object");
  }
  PublicKey result;
  result.m_scheme = scheme;
  auto value = keyval->find("public");
  if (value != keyval->end() && value->is_string()) {
    const std::string& text = value->get_ref<const std::string&>();
    // Set before decoding, so that keys this client cannot use have an identity too.
    result.m_identity = type + '\n' + scheme + '\n' + text;
    EVP_PKEY* decoded = decode(type, scheme, text);
    ERR_clear_error();
    if (decoded != nullptr) {
      // The deleter restores the type that shared_ptr<void> hides; copies of a PublicKey share one
      // EVP_PKEY, freed with the last of them.
      result.m_key = std::shared_ptr<void>(decoded, [](void* p) {
        EVP_PKEY_free(static_cast<EVP_PKEY*>(p));
      });
    }
  } else {
    // Without a "public" string the whole "keyval" object stands in as the key value.
    result.m_identity = type + '\n' + scheme + '\n' + keyval->dump();
  }
  return result;
}

bool PublicKey::verify(std::string_view signature_hex, std::string_view message) const {
  if (!m_key) return false;
  auto signature = from_hex(signature_hex);
  if (!signature || signature->empty()) return false;
  bool ok = verify_with(static_cast<EVP_PKEY*>(m_key.get()), m_scheme, *signature, message);
  ERR_clear_error();
  return ok;
}

}  // namespace tuf
