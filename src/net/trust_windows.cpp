// net/trust_windows.cpp: trust anchors on Windows: SSL_CERT_FILE, or the system's
// certificate store through libcurl's native CA option.
#include "net/trust.h"

#include <cstdlib>

namespace net {

CURLcode apply_trust_anchors(CURL* curl) {
  const char* bundle = std::getenv("SSL_CERT_FILE");
  if (bundle == nullptr || *bundle == '\0') {
    // libcurl's own bundle path means nothing on Windows: the system's store decides.
    return curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  }
  // The named bundle alone, as on every platform.
  if (CURLcode rc = curl_easy_setopt(curl, CURLOPT_CAINFO, bundle); rc != CURLE_OK) return rc;
  return curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
}

}  // namespace net
