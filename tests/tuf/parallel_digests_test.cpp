// tests/tuf/parallel_digests_test.cpp: digests computed beside the receiving thread equal
// the plain ones, whatever the chunking.
#include "tuf/error.h"
#include "tuf/hashing.h"
#include "tuf/parallel_digests.h"

#include <gtest/gtest.h>

namespace {

// Feeds the same bytes to tuf::ParallelDigests in pieces of different sizes and compares both
// digests with those of tuf::hash_hex, then checks that an unknown algorithm is refused and that
// an object can be destroyed before its digests are asked for.
TEST(ParallelDigests, EqualThePlainDigestsForAnyChunking) {
  const std::size_t sizes[] = {0, 1, (1 << 20) - 1, 1 << 20, (5 << 20) + 3, 40 << 20};
  const std::size_t chunks[] = {1, 16384, 3 << 20};
  for (std::size_t size : sizes) {
    std::string data(size, '\0');
    // Varied bytes make lost or swapped blocks change the digest; a run of equal bytes would hide
    // a swap.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 2654435761u) >> 11);
    for (std::size_t chunk : chunks) {
      // Single bytes are tried up to 1 MiB only, as 40 MiB would take almost 42 million calls.
      if (chunk == 1 && size > (1 << 20)) continue;
      SCOPED_TRACE(std::to_string(size) + " bytes in chunks of " + std::to_string(chunk));
      tuf::ParallelDigests digests(std::map<std::string, std::string>{{"sha256", ""}, {"sha512", ""}});
      // Size 0 makes no update() call, so the digest of empty input is covered as well.
      for (std::size_t at = 0; at < size; at += chunk)
        digests.update(std::string_view(data).substr(at, chunk));
      auto result = digests.digests();
      EXPECT_EQ(result["sha256"], tuf::hash_hex("sha256", data));
      EXPECT_EQ(result["sha512"], tuf::hash_hex("sha512", data));
    }
  }
}

TEST(ParallelDigests, RefusesAnUnknownAlgorithmAndStopsUnfinishedWorkers) {
  using Algorithms = std::map<std::string, std::string>;
  EXPECT_THROW(tuf::ParallelDigests(Algorithms{{"md5", ""}}), tuf::Error);
  tuf::ParallelDigests abandoned(Algorithms{{"sha256", ""}});
  abandoned.update(std::string(3 << 20, 'x'));  // destroyed without digests()
}

}  // namespace
