// tuf/fetcher.h: bounded HTTP and HTTPS downloads through libcurl.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tuf {

struct FetchTimeouts {
  long connect_seconds = 30;  // to open the connection, TLS handshake included
  long stall_seconds = 30;    // a transfer slower than 1 byte/s for this long is abandoned
  long total_seconds = 0;     // whole transfer; 0 means no limit (large targets)
};

// Downloads over HTTP or HTTPS only. HTTPS peers are verified against the system's
// certificate store, or against the file named by SSL_CERT_FILE when that is set.
// Redirects are followed (at most 5; from HTTPS only to HTTPS). Each call uses its own
// connection state, so one Fetcher may serve one thread at a time; separate Fetchers are
// independent.
class Fetcher {
 public:
  explicit Fetcher(FetchTimeouts timeouts = {});

  enum class Result { OK, NOT_FOUND };

  // Streams the body of `url` to `sink` in chunks. Returns NOT_FOUND for HTTP 403 and 404
  // (nothing was given to the sink). Throws tuf::Error naming the URL for any other
  // status, a transport or TLS failure, a time-out, or a body longer than `max_bytes`
  // (the transfer is cut off there). An exception from `sink` ends the transfer and is
  // rethrown.
  Result fetch(const std::string& url, std::uint64_t max_bytes,
               const std::function<void(std::string_view)>& sink) const;

 private:
  FetchTimeouts m_timeouts;
};

}  // namespace tuf
