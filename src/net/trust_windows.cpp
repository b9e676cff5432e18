// net/trust_windows.cpp: trust anchors on Windows: SSL_CERT_FILE or the system's
// certificate store.
#include "net/trust.h"

#include <cstdlib>

namespace net {

CURLcode apply_trust_anchors(CURL* curl) {
  const char* bundle = std::getenv("SSL_CERT_FILE");
  if (bundle != nullptr && *bundle != '\0') {
    // The named bundle alone; the system's store is not asked.
    return curl_easy_setopt(curl, CURLOPT_CAINFO, bundle);
  }
  // Our libcurl has no bundle of its own: OpenSSL is given the certificates of Windows' own
  // store (the ROOT store of the user and the machine), as the system's programs trust them.
  return curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
}

}  // namespace net
