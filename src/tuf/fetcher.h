// tuf/fetcher.h: bounded HTTP and HTTPS downloads through the net layer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tuf {

struct FetchTimeouts {
  long connect_seconds = 30;  // to open the connection, TLS handshake included
  long stall_seconds = 30;    // the window over which the minimum speeds below are averaged
  // Metadata: the whole download may take this long plus the time its size bound takes at
  // metadata_min_bytes_per_second.
  long metadata_base_seconds = 30;
  std::uint64_t metadata_min_bytes_per_second = 4096;
  // Targets (any size): no total limit, but slower than this on average over the window
  // ends the download.
  long target_min_bytes_per_second = 1024;
};

// Downloads over HTTP or HTTPS only, under the net layer's one TLS policy (net/handle.h:
// peer and host always verified; SSL_CERT_FILE, when set, is the only trust anchor).
// Redirects are followed (at most 5), only to HTTPS. Each call uses its own connection
// state, so one Fetcher may serve one thread at a time; separate Fetchers are independent.
class Fetcher {
 public:
  explicit Fetcher(FetchTimeouts timeouts = {});

  enum class Result { OK, NOT_FOUND };
  // What is fetched decides the deadline: metadata has a total limit scaled to its size
  // bound (and a stall limit), a target a minimum average speed.
  enum class Kind { METADATA, TARGET };

  // Streams the body of `url` to `sink` in chunks. Returns NOT_FOUND for HTTP 403 and 404
  // (nothing was given to the sink). Throws tuf::Error naming the URL for any other
  // status, a transport or TLS failure, a time-out, or a body longer than `max_bytes`
  // (the transfer is cut off there). An exception from `sink` ends the transfer and is
  // rethrown.
  Result fetch(const std::string& url, std::uint64_t max_bytes,
               const std::function<void(std::string_view)>& sink,
               Kind kind = Kind::METADATA) const;

 private:
  FetchTimeouts m_timeouts;
};

}  // namespace tuf
