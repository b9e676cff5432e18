// net/handle.cpp: libcurl's global set-up, the handle and its policy.
#include "net/handle.h"

#include "net/trust.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

namespace net {
namespace {

// curl_global_init is not safe against concurrent calls on every libcurl build; a mail
// report and an update check may make the first handles at the same moment.
void init_once() {
  // Both variables are static so that a failed set-up is remembered: call_once does not run the
  // lambda again, and each later handle throws the same error from the stored result.
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK)
    throw Error(std::string("libcurl kann nicht eingerichtet werden: ") + curl_easy_strerror(result));
}

// Negative durations become 0 and long ones stop at the largest long, which matters where long has
// 32 bits (about 24.8 days in milliseconds).
long as_long(std::chrono::milliseconds value) {
  return static_cast<long>(
      std::clamp<std::chrono::milliseconds::rep>(value.count(), 0, std::numeric_limits<long>::max()));
}

}  // namespace

Deadline bounded_download(std::uint64_t max_bytes, std::chrono::seconds base,
                          std::uint64_t bytes_per_second) {
  Deadline deadline;
  // A rate of 0 counts as 1 byte per second, which keeps the divisions below defined.
  const std::uint64_t rate = std::max<std::uint64_t>(bytes_per_second, 1);
  // In milliseconds, saturating: a bound of many gigabytes must not wrap round to a short
  // limit.
  const std::uint64_t cap = std::numeric_limits<std::int64_t>::max() / 2;
  // For example, 1,000,000 bytes at 50,000 bytes per second give 20,000 ms; a base of 30 s makes
  // the total 50,000 ms.
  const std::uint64_t transfer_ms = max_bytes / rate > cap / 1000 ? cap : max_bytes * 1000 / rate;
  const auto base_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(base.count(), 0)) * 1000;
  deadline.total = std::chrono::milliseconds(
      static_cast<std::int64_t>(std::min(cap, transfer_ms + std::min(base_ms, cap / 2))));
  return deadline;
}

Deadline open_download(long min_bytes_per_second, std::chrono::seconds window) {
  Deadline deadline;
  // At least 1, because the constructor takes 0 as "no minimum"; with `total` left at 0 the
  // transfer would then have no limit once connected.
  deadline.min_bytes_per_second = std::max(min_bytes_per_second, 1L);
  deadline.speed_window = window;
  return deadline;
}

Deadline mail_delivery() {
  Deadline deadline;
  deadline.connect = std::chrono::seconds(20);
  deadline.total = std::chrono::seconds(60);
  return deadline;
}

Handle::Handle(const char* protocols, const Deadline& deadline)
    : m_error(std::make_unique<char[]>(CURL_ERROR_SIZE)) {
  init_once();
  m_curl = curl_easy_init();
  if (m_curl == nullptr) throw Error("libcurl liefert kein Handle");
  // An empty buffer tells describe() to fall back on the code's fixed text.
  m_error[0] = '\0';
  set(CURLOPT_ERRORBUFFER, m_error.get(), "ERRORBUFFER");
  set(CURLOPT_PROTOCOLS_STR, protocols, "PROTOCOLS_STR");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https", "REDIR_PROTOCOLS_STR");
  set(CURLOPT_VERBOSE, 0L, "VERBOSE");  // exchanges may carry passwords
  set(CURLOPT_NOSIGNAL, 1L, "NOSIGNAL");
  set(CURLOPT_SSL_VERIFYPEER, 1L, "SSL_VERIFYPEER");
  set(CURLOPT_SSL_VERIFYHOST, 2L, "SSL_VERIFYHOST");
  if (CURLcode rc = apply_trust_anchors(m_curl); rc != CURLE_OK) refused("CAINFO", rc);
  set(CURLOPT_CONNECTTIMEOUT_MS, std::max(as_long(deadline.connect), 1L), "CONNECTTIMEOUT_MS");
  set(CURLOPT_TIMEOUT_MS, as_long(deadline.total), "TIMEOUT_MS");
  // The window is raised to at least one second, since libcurl takes a time of 0 as switching the
  // speed check off.
  if (deadline.min_bytes_per_second > 0) {
    set(CURLOPT_LOW_SPEED_LIMIT, deadline.min_bytes_per_second, "LOW_SPEED_LIMIT");
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<std::int64_t>(deadline.speed_window.count(), 1)),
        "LOW_SPEED_TIME");
  }
}

// The source keeps neither handle nor buffer: it may be destroyed or assigned to, but perform()
// and describe() would dereference a null buffer.
Handle::Handle(Handle&& other) noexcept
    : m_curl(std::exchange(other.m_curl, nullptr)), m_error(std::move(other.m_error)) {}

Handle& Handle::operator=(Handle&& other) noexcept {
  if (this != &other) {
    // The old handle goes before its buffer is replaced, because libcurl still holds that buffer's
    // address.
    if (m_curl != nullptr) curl_easy_cleanup(m_curl);
    m_curl = std::exchange(other.m_curl, nullptr);
    m_error = std::move(other.m_error);
  }
  return *this;
}

Handle::~Handle() {
  if (m_curl != nullptr) curl_easy_cleanup(m_curl);
}

CURLcode Handle::perform() {
  // Drops the text of an earlier transfer, so describe() cannot report it for this one.
  m_error[0] = '\0';
  return curl_easy_perform(m_curl);
}

std::string Handle::describe(CURLcode rc) const {
  std::string text = m_error[0] != '\0' ? std::string(m_error.get()) : curl_easy_strerror(rc);
  // The cast keeps bytes from 0x80 up, such as UTF-8 umlauts, from counting as negative and being
  // blanked. "denied\r\n" ends up as "denied".
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

long Handle::response_code() const {
  long code = 0;
  curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

void Handle::refused(const char* name, CURLcode rc) {
  throw Error(std::string("libcurl lehnt die Option ") + name + " ab: " + curl_easy_strerror(rc));
}

}  // namespace net
