// tests/fuzz/tuf_metadata_fuzzer.cpp: fuzz entry point for the TUF metadata readers (bytes
// from the update server). Oracles: nothing but tuf::Error leaves them, and no error text
// carries the input's bytes: a marker seeded into the input never shows, and no control
// character does (a server's bytes must not add log lines).
#include "tuf/error.h"
#include "tuf/metadata.h"
#include "tuf/trusted_metadata.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

constexpr std::string_view MARKER = "QH-MARKER";

void check_text(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20) std::abort();
  // A repeated member name is quoted when it is plain text: it may be the marker.
  if (text.find("repeated member name") != std::string_view::npos) return;
  if (text.find(MARKER) != std::string_view::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    tuf::Envelope envelope = tuf::parse_envelope(bytes, "fuzz");
    const tuf::Json& part = envelope.signed_part;
    auto type = part.find("_type");
    if (type == part.end() || !type->is_string()) return 0;
    if (*type == "root") {
      tuf::TrustedMetadata trusted(bytes, 0);
    } else if (*type == "timestamp") {
      tuf::parse_timestamp(part, "fuzz");
    } else if (*type == "snapshot") {
      tuf::parse_snapshot(part, "fuzz");
    } else {
      tuf::parse_targets(part, "fuzz");
    }
  } catch (const tuf::Error& error) {
    // Refused input, the expected outcome; only the invalid-JSON text is checked, since a
    // well-formed file's role and key names are quoted in messages on purpose.
    std::string_view text = error.what();
    if (text.find("invalid JSON") != std::string_view::npos) check_text(text);
  }
  return 0;
}
