// net/trust.h: the trust anchors of TLS peers on this platform (trust_posix.cpp,
// trust_windows.cpp).
#pragma once

#include <curl/curl.h>

namespace net {

// Applies the trust anchors: the PEM bundle named by SSL_CERT_FILE alone when that is set
// and not empty, otherwise the system's trust store. Returns libcurl's first refusal, or
// CURLE_OK.
CURLcode apply_trust_anchors(CURL* curl);

}  // namespace net
