// tuf/hashing.cpp: digests through OpenSSL's EVP interface.
#include "tuf/hashing.h"

#include "tuf/error.h"

#include <openssl/evp.h>

namespace tuf {
namespace {

// Computes SHA-256 and SHA-512 digests and converts between bytes and hex text. A Hasher takes its
// data in pieces through update() and ends with one hex_digest(); hash_hex() does the same for
// data held in one piece. Both the constructor and is_known_hash() rely on the lookup here, so
// they accept the same names, which are case-sensitive.
const EVP_MD* digest_of(std::string_view algorithm) {
  if (algorithm == "sha256") return EVP_sha256();
  if (algorithm == "sha512") return EVP_sha512();
  return nullptr;
}

}  // namespace

struct Hasher::Impl {
  EVP_MD_CTX* ctx = nullptr;
  // Freeing null does nothing, so this also works when the context was never allocated.
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

bool is_known_hash(std::string_view algorithm) { return digest_of(algorithm) != nullptr; }

Hasher::Hasher(std::string_view algorithm) : m_impl(std::make_unique<Impl>()) {
  const EVP_MD* md = digest_of(algorithm);
  if (md == nullptr) {
    throw Error("unknown hash algorithm \"" + std::string(algorithm) + "\"");
  }
  m_impl->ctx = EVP_MD_CTX_new();
  // m_impl is already built at this point, so a throw below still frees the context.
  if (m_impl->ctx == nullptr || EVP_DigestInit_ex(m_impl->ctx, md, nullptr) != 1) {
    throw Error("cannot start " + std::string(algorithm) + " digest");
  }
}

Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;
Hasher::~Hasher() = default;

void Hasher::update(std::string_view data) {
  if (EVP_DigestUpdate(m_impl->ctx, data.data(), data.size()) != 1) {
    throw Error("digest update failed");
  }
}

// Finalising ends the digest: the Hasher takes no update() and no second hex_digest() after this.
std::string Hasher::hex_digest() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(m_impl->ctx, out, &size) != 1) {
    throw Error("digest finalisation failed");
  }
  // Only the first `size` bytes are filled: 32 for sha256, giving 64 hex digits.
  return to_hex(std::string_view(reinterpret_cast<const char*>(out), size));
}

std::string hash_hex(std::string_view algorithm, std::string_view data) {
  Hasher hasher(algorithm);
  hasher.update(data);
  return hasher.hex_digest();
}

std::string to_hex(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // unsigned char keeps bytes from 0x80 up from becoming negative indexes. 0xaf gives 10 and 15,
  // hence "af".
  for (unsigned char c : bytes) {
    out += DIGITS[c >> 4];
    out += DIGITS[c & 0xf];
  }
  return out;
}

std::optional<std::string> from_hex(std::string_view hex) {
  // Two digits make one byte, so an odd length cannot be valid. Empty input yields an empty
  // string, not nullopt.
  if (hex.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    // Both cases are accepted, while to_hex() writes lower case, so a round trip may change the
    // spelling.
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int high = nibble(hex[i]);
    int low = nibble(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // "fF" gives 15 * 16 + 15 = 255.
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

}  // namespace tuf
