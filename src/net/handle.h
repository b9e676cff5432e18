// net/handle.h: one libcurl transfer with the process's TLS policy and a deadline.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace net {

// A handle that cannot be made or configured. Transfer failures are the callers' to word:
// they know what was asked for.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The limits of one request. Every request has at least a connection limit and either a
// total limit or a minimum speed, so that no server can hold a caller for ever.
struct Deadline {
  std::chrono::milliseconds connect{std::chrono::seconds(30)};  // TCP and TLS handshake
  std::chrono::milliseconds total{0};  // the whole request; zero: no total limit
  long min_bytes_per_second = 0;       // average over `speed_window`; zero: no minimum
  std::chrono::seconds speed_window{30};
};

// A download of at most `max_bytes` (metadata): a total limit of `base` plus the time the
// bound takes at `bytes_per_second`, so a small file cannot be trickled out for hours.
Deadline bounded_download(std::uint64_t max_bytes, std::chrono::seconds base,
                          std::uint64_t bytes_per_second);

// A download of any size (targets): no total limit, a minimum average speed instead.
Deadline open_download(long min_bytes_per_second, std::chrono::seconds window);

// One mail delivery: 20 s to connect, 60 s for the whole exchange.
Deadline mail_delivery();

// A libcurl easy handle with the one policy of this process applied, move-only:
//  - libcurl's global set-up runs once per process, on the first handle;
//  - only the protocols named at construction; a redirect (when the caller enables
//    following) may only lead to HTTPS, never to plain HTTP;
//  - the peer's certificate and host name are always verified; when the environment
//    variable SSL_CERT_FILE is set, the PEM bundle it names is the only trust anchor,
//    otherwise the system's trust store is used;
//  - no signals (time-outs work on any thread), no protocol trace;
//  - the deadline's limits.
// One thread uses a handle at a time; separate handles are independent.
class Handle {
 public:
  // `protocols` as libcurl spells them ("smtps", "http,https"). Throws net::Error when
  // libcurl cannot be set up or refuses a part of the policy.
  Handle(const char* protocols, const Deadline& deadline);
  Handle(Handle&&) noexcept;
  Handle& operator=(Handle&&) noexcept;
  ~Handle();

  CURL* get() const { return m_curl; }

  // Sets an option; throws net::Error naming `name` when libcurl refuses it.
  template <typename Value>
  void set(CURLoption option, Value value, const char* name) {
    if (CURLcode rc = curl_easy_setopt(m_curl, option, value); rc != CURLE_OK)
      refused(name, rc);
  }

  // Runs the transfer and returns libcurl's result.
  CURLcode perform();

  // libcurl's description of the failure `rc` of the last perform(): its error buffer, or
  // the code's fixed text. Control characters are replaced by blanks, so a peer's bytes
  // can neither add log lines nor reach a terminal raw.
  std::string describe(CURLcode rc) const;

  // The last response code (HTTP status, SMTP reply), 0 when there was none.
  long response_code() const;

 private:
  [[noreturn]] static void refused(const char* name, CURLcode rc);
  CURL* m_curl = nullptr;
  std::unique_ptr<char[]> m_error;  // libcurl keeps its address: stable across moves
};

}  // namespace net
