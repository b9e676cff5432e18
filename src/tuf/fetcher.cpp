// tuf/fetcher.cpp: transfers with size limits and deadlines, over the net layer.
#include "tuf/fetcher.h"

#include "tuf/error.h"

#include "net/handle.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>

namespace tuf {
namespace {

// State shared with the write callback of one transfer.
struct Transfer {
  const std::function<void(std::string_view)>* sink = nullptr;
  std::uint64_t max_bytes = 0;
  std::uint64_t received = 0;
  bool too_long = false;
  // An exception must not unwind through libcurl's C frames, so on_data parks it here and fetch()
  // rethrows it.
  std::exception_ptr sink_error;
  CURL* handle = nullptr;
};

// Any return value other than the byte count makes libcurl abort with a write error. The fields of
// Transfer then tell fetch() which of the reasons it was.
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t bytes = size * count;
  long status = 0;
  curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return 0;  // an error body is not read; the status tells the caller
  // received never exceeds max_bytes, so the subtraction cannot wrap, while adding first could
  // overflow. With a limit of 100 and 90 received, a chunk of 11 is refused whole and the sink
  // sees none of it.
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

net::Deadline deadline_for(const FetchTimeouts& timeouts, Fetcher::Kind kind,
                           std::uint64_t max_bytes) {
  // A stall setting of zero or less still gives a window of one second.
  const std::chrono::seconds window(std::max(timeouts.stall_seconds, 1L));
  net::Deadline deadline =
      kind == Fetcher::Kind::METADATA
          ? net::bounded_download(max_bytes, std::chrono::seconds(timeouts.metadata_base_seconds),
                                  timeouts.metadata_min_bytes_per_second)
          : net::open_download(timeouts.target_min_bytes_per_second, window);
  if (kind == Fetcher::Kind::METADATA) {
    // A stalled server ends the download well before the total limit.
    deadline.min_bytes_per_second = 1;
    deadline.speed_window = window;
  }
  deadline.connect = std::chrono::seconds(timeouts.connect_seconds);
  return deadline;
}

// libcurl keeps the bare address of `transfer`, so it must stay in place until perform() has
// returned.
void set_options(net::Handle& handle, const std::string& url, Transfer& transfer) {
  handle.set(CURLOPT_URL, url.c_str(), "URL");
  handle.set(CURLOPT_FOLLOWLOCATION, 1L, "FOLLOWLOCATION");
  handle.set(CURLOPT_MAXREDIRS, 5L, "MAXREDIRS");
  // Content-Encoding is not negotiated: the length limit applies to the bytes as stored.
  // A declared length above the limit ends the transfer before the body.
  handle.set(CURLOPT_MAXFILESIZE_LARGE,
             static_cast<curl_off_t>(std::min<std::uint64_t>(transfer.max_bytes, INT64_MAX)),
             "MAXFILESIZE_LARGE");
  handle.set(CURLOPT_WRITEFUNCTION, on_data, "WRITEFUNCTION");
  handle.set(CURLOPT_WRITEDATA, &transfer, "WRITEDATA");
}

}  // namespace

Fetcher::Fetcher(FetchTimeouts timeouts) : m_timeouts(timeouts) {}

Fetcher::Result Fetcher::fetch(const std::string& url, std::uint64_t max_bytes,
                               const std::function<void(std::string_view)>& sink,
                               Kind kind) const {
  // Optional so that construction can fail inside the try block while the handle stays usable
  // after it.
  std::optional<net::Handle> handle;
  Transfer transfer;
  transfer.sink = &sink;
  transfer.max_bytes = max_bytes;
  try {
    handle.emplace("http,https", deadline_for(m_timeouts, kind, max_bytes));
    // on_data asks this handle for the status, so it must be set before perform().
    transfer.handle = handle->get();
    set_options(*handle, url, transfer);
  } catch (const net::Error&) {
    std::throw_with_nested(Error(url + ": cannot start a transfer"));
  }
  CURLcode code = handle->perform();
  // Checked first because libcurl itself reports a throwing sink only as a write error.
  if (transfer.sink_error) std::rethrow_exception(transfer.sink_error);
  long status = handle->response_code();
  // The status is judged before the transfer code: on_data aborts on the body of a 404, which
  // leaves a write error in `code` although the answer was clear.
  if (status == 403 || status == 404) return Result::NOT_FOUND;
  // The limit shows in two ways: on_data counted too many bytes, or libcurl refused a declared
  // length before the body.
  if (transfer.too_long || code == CURLE_FILESIZE_EXCEEDED) {
    throw Error(url + ": response is longer than the limit of " + std::to_string(max_bytes) +
                " bytes");
  }
  // Status 0 means no HTTP answer arrived, so the transport error below describes the failure
  // better.
  if (status != 0 && status != 200) {
    throw Error(url + ": server answered HTTP " + std::to_string(status));
  }
  if (code == CURLE_OPERATION_TIMEDOUT) {
    throw Error(url + ": download failed: time limit exceeded: " + handle->describe(code));
  }
  // This also catches a 200 whose body broke off. The sink may have received part of it by then,
  // so its data counts only once OK is returned.
  if (code != CURLE_OK) throw Error(url + ": download failed: " + handle->describe(code));
  return Result::OK;
}

}  // namespace tuf
