// tests/fuzz/tuf_metadata_fuzzer.cpp: libFuzzer entry point for the TUF metadata readers.
// Build (clang): clang++ -std=c++20 -g -fsanitize=fuzzer,address,undefined -I src
//   tests/fuzz/tuf_metadata_fuzzer.cpp src/tuf/*.cpp -lcrypto -lcurl -o tuf_metadata_fuzzer
// Any exception other than tuf::Error, and any crash, is a finding.
#include "tuf/error.h"
#include "tuf/metadata.h"
#include "tuf/trusted_metadata.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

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
  } catch (const tuf::Error&) {
    return 0;  // refused input: the expected outcome
  }
  return 0;
}
