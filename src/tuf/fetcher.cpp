// tuf/fetcher.cpp: libcurl transfers with size limits and time-outs.
#include "tuf/fetcher.h"

#include "tuf/error.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

namespace tuf {
namespace {

struct CurlFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State shared with the write callback of one transfer.
struct Transfer {
  const std::function<void(std::string_view)>* sink = nullptr;
  std::uint64_t max_bytes = 0;
  std::uint64_t received = 0;
  bool too_long = false;
  std::exception_ptr sink_error;
  CURL* handle = nullptr;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t bytes = size * count;
  long status = 0;
  curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return 0;  // an error body is not read; the status tells the caller
  if (bytes > transfer->max_bytes - transfer->received) {
    transfer->too_long = true;
    return 0;  // aborts the transfer
  }
  transfer->received += bytes;
  try {
    (*transfer->sink)(std::string_view(data, bytes));
  } catch (...) {
    transfer->sink_error = std::current_exception();
    return 0;
  }
  return bytes;
}

void set_options(CURL* handle, const std::string& url, const FetchTimeouts& timeouts,
                 Transfer& transfer) {
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect may not leave HTTPS for plain HTTP.
  const bool secure = url.rfind("https://", 0) == 0;
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* ca_file = std::getenv("SSL_CERT_FILE"); ca_file != nullptr && *ca_file) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file);
  }
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, timeouts.connect_seconds);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, timeouts.stall_seconds);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, timeouts.total_seconds);
  // Content-Encoding is not negotiated: the length limit applies to the bytes as stored.
  // A declared length above the limit ends the transfer before the body.
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(std::min<std::uint64_t>(transfer.max_bytes,
                                                                   INT64_MAX)));
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
}

}  // namespace

Fetcher::Fetcher(FetchTimeouts timeouts) : m_timeouts(timeouts) { init_curl_once(); }

Fetcher::Result Fetcher::fetch(const std::string& url, std::uint64_t max_bytes,
                               const std::function<void(std::string_view)>& sink) const {
  std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
  if (!handle) throw Error(url + ": cannot start a transfer");
  Transfer transfer;
  transfer.sink = &sink;
  transfer.max_bytes = max_bytes;
  transfer.handle = handle.get();
  set_options(handle.get(), url, m_timeouts, transfer);
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(handle.get(), CURLOPT_ERRORBUFFER, error_text);
  CURLcode code = curl_easy_perform(handle.get());
  if (transfer.sink_error) std::rethrow_exception(transfer.sink_error);
  long status = 0;
  curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status == 403 || status == 404) return Result::NOT_FOUND;
  if (transfer.too_long || code == CURLE_FILESIZE_EXCEEDED) {
    throw Error(url + ": response is longer than the limit of " + std::to_string(max_bytes) +
                " bytes");
  }
  if (status != 0 && status != 200) {
    throw Error(url + ": server answered HTTP " + std::to_string(status));
  }
  if (code != CURLE_OK) {
    throw Error(url + ": download failed: " +
                (error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(code)));
  }
  return Result::OK;
}

}  // namespace tuf
