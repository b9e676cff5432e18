// net/trust_posix.cpp: trust anchors on POSIX systems: SSL_CERT_FILE or libcurl's system
// bundle and directory.
#include "net/trust.h"

#include <cstdlib>

namespace net {

CURLcode apply_trust_anchors(CURL* curl) {
  const char* bundle = std::getenv("SSL_CERT_FILE");
  if (bundle == nullptr || *bundle == '\0') return CURLE_OK;  // the system's store
  // The named bundle replaces the system's store, its certificate directory included.
  if (CURLcode rc = curl_easy_setopt(curl, CURLOPT_CAINFO, bundle); rc != CURLE_OK) return rc;
  return curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
}

}  // namespace net
