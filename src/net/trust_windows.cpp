// net/trust_windows.cpp: trust anchors on Windows: SSL_CERT_FILE, or the system's
// certificate store through libcurl's native CA option.
#include "net/trust.h"

#include "files/utf8.h"

#include <cstdlib>
#include <string>

namespace net {

CURLcode apply_trust_anchors(CURL* curl) {
  const wchar_t* name = _wgetenv(L"SSL_CERT_FILE");
  if (name == nullptr || *name == L'\0') {
    // libcurl's own bundle path means nothing on Windows: the system's store decides.
    return curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  }
  // The named bundle alone, as on every platform; OpenSSL opens a UTF-8 name as UTF-8.
  const std::string bundle = files::utf8_text(std::filesystem::path(name));
  if (CURLcode rc = curl_easy_setopt(curl, CURLOPT_CAINFO, bundle.c_str()); rc != CURLE_OK)
    return rc;
  return curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
}

}  // namespace net
