// Tests of the network layer's deadlines and handle (the TLS policy is tested through its
// users against real servers: tests/smtp, tests/tuf/client_tls_test.cpp).
#include "net/handle.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

using namespace std::chrono_literals;

TEST(NetDeadline, MetadataLimitScalesWithItsSizeBoundAndNeverWraps) {
  struct Case {
    std::uint64_t max_bytes;
    std::chrono::milliseconds total;
  } cases[] = {
      {16 * 1024, 34s},                     // a timestamp: 30 s + 16 KiB at 4 KiB/s
      {4 * 1024 * 1024, 30s + 1024s},       // a snapshot without listed length
      {0, 30s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_bytes);
    EXPECT_EQ(net::bounded_download(c.max_bytes, 30s, 4096).total, c.total);
  }
  // A bound of exabytes saturates instead of wrapping round to a short limit.
  auto huge = net::bounded_download(std::numeric_limits<std::uint64_t>::max(), 30s, 1);
  EXPECT_GT(huge.total, std::chrono::hours(24 * 365));
  EXPECT_EQ(net::bounded_download(1000, 1s, 0).total, 1001s);  // a rate of 0 counts as 1 B/s
}

TEST(NetDeadline, TargetsHaveAMinimumSpeedAndMailItsTwoLimits) {
  auto target = net::open_download(1024, 30s);
  EXPECT_EQ(target.total, 0ms);
  EXPECT_EQ(target.min_bytes_per_second, 1024);
  EXPECT_EQ(target.speed_window, 30s);
  auto mail = net::mail_delivery();
  EXPECT_EQ(mail.connect, 20s);
  EXPECT_EQ(mail.total, 60s);
}

TEST(NetHandle, RefusesProtocolsOutsideItsList) {
  net::Handle handle("https", net::open_download(1, 1s));
  handle.set(CURLOPT_URL, "file:///etc/hostname", "URL");
  CURLcode rc = handle.perform();
  EXPECT_EQ(rc, CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_FALSE(handle.describe(rc).empty());
  net::Handle moved = std::move(handle);  // the error buffer moves with it
  EXPECT_EQ(moved.perform(), CURLE_UNSUPPORTED_PROTOCOL);
}

}  // namespace
