// tuf/hashing.h: the digests that metadata lists for files (sha256, sha512) and hex text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tuf {

// True for the digest names this client can check: "sha256" and "sha512".
bool is_known_hash(std::string_view algorithm);

// An incremental digest. Move-only. Throws tuf::Error for an unknown algorithm name.
class Hasher {
 public:
  explicit Hasher(std::string_view algorithm);
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  ~Hasher();
  void update(std::string_view data);
  std::string hex_digest();  // lower-case hex; call once

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// Lower-case hex digest of `data`; throws tuf::Error for an unknown algorithm.
std::string hash_hex(std::string_view algorithm, std::string_view data);

std::string to_hex(std::string_view bytes);
// Decodes hex text (either case); nullopt for odd length or a non-hex character.
std::optional<std::string> from_hex(std::string_view hex);

}  // namespace tuf
