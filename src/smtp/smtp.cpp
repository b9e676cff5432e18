// smtp/smtp.cpp: delivery of one message over SMTP with implicit TLS (libcurl, smtps://).
#include "smtp/smtp.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace smtp {
namespace {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using List = std::unique_ptr<curl_slist, ListDeleter>;

// curl_global_init is not safe against concurrent calls on every libcurl build; reports
// of several repositories may be the first to send at the same moment.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw Error("libcurl kann nicht initialisiert werden");
    }
  });
}

// The message handed to libcurl piece by piece while it uploads.
struct Upload {
  std::string_view rest;
};

std::size_t read_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  std::size_t n = std::min(size * count, upload->rest.size());
  std::memcpy(buffer, upload->rest.data(), n);
  upload->rest.remove_prefix(n);
  return n;
}

// Addresses travel inside SMTP commands; a line break would add a command of its own.
void check_address(std::string_view what, const std::string& address) {
  bool bad = address.empty() || std::any_of(address.begin(), address.end(), [](char c) {
               return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
             });
  if (bad) throw Error("ungültige " + std::string(what) + " \"" + address + "\"");
}

// Sets an option; a refusal means this libcurl lacks a feature that delivery relies on.
template <typename Value>
void set(CURL* curl, CURLoption option, Value value, const char* name) {
  if (CURLcode rc = curl_easy_setopt(curl, option, value); rc != CURLE_OK) {
    throw Error(std::string("libcurl lehnt die Option ") + name + " ab: " + curl_easy_strerror(rc));
  }
}

// The step the failed transfer was in, where libcurl's result code tells it. A refused
// sender, recipient or message comes as a send or receive error, like a lost connection;
// libcurl's own text (kept after this) tells them apart.
std::string_view failed_step(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "Hostname des Servers nicht auflösbar";
    case CURLE_COULDNT_CONNECT:
      return "keine Verbindung";
    case CURLE_OPERATION_TIMEDOUT:
      return "Zeitüberschreitung";
    case CURLE_SSL_CONNECT_ERROR:
      return "TLS-Handshake fehlgeschlagen";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return "Zertifikat des Servers nicht anerkannt";
    case CURLE_LOGIN_DENIED:
      return "Anmeldung abgelehnt";
    default:
      return "Zustellung fehlgeschlagen";
  }
}

}  // namespace

void send(const Settings& settings, const std::string& sender, const std::string& recipient,
          const std::string& message) {
  check_address("Absenderadresse", sender);
  check_address("Empfängeradresse", recipient);
  init_curl_once();
  // An IPv6 literal needs brackets in a URL.
  bool ipv6 = settings.server.find(':') != std::string::npos;
  const std::string host = ipv6 ? "[" + settings.server + "]" : settings.server;
  const std::string url = "smtps://" + host + ":" + std::to_string(settings.port);
  Easy curl(curl_easy_init());
  if (!curl) throw Error("Mail über " + url + " nicht gesendet: libcurl hat kein Handle");
  CURL* h = curl.get();

  char error[CURL_ERROR_SIZE] = "";
  Upload upload{message};
  List recipients(curl_slist_append(nullptr, recipient.c_str()));
  if (!recipients) throw Error("Mail über " + url + " nicht gesendet: kein Speicher");

  set(h, CURLOPT_URL, url.c_str(), "URL");
  set(h, CURLOPT_PROTOCOLS_STR, "smtps", "PROTOCOLS_STR");
  set(h, CURLOPT_ERRORBUFFER, error, "ERRORBUFFER");
  // The exchange carries the password: never trace it.
  set(h, CURLOPT_VERBOSE, 0L, "VERBOSE");
  set(h, CURLOPT_NOSIGNAL, 1L, "NOSIGNAL");  // time-outs without SIGALRM, for threads
  set(h, CURLOPT_SSL_VERIFYPEER, 1L, "SSL_VERIFYPEER");
  set(h, CURLOPT_SSL_VERIFYHOST, 2L, "SSL_VERIFYHOST");
  if (!settings.ca_file.empty()) {
    // The named bundle replaces the system's trust store, directory included.
    set(h, CURLOPT_CAINFO, settings.ca_file.c_str(), "CAINFO");
    set(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr), "CAPATH");
  }
  set(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()),
      "CONNECTTIMEOUT_MS");
  set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout.count()), "TIMEOUT_MS");
  set(h, CURLOPT_USERNAME, settings.username.c_str(), "USERNAME");
  set(h, CURLOPT_PASSWORD, settings.password.c_str(), "PASSWORD");
  set(h, CURLOPT_MAIL_FROM, sender.c_str(), "MAIL_FROM");
  set(h, CURLOPT_MAIL_RCPT, recipients.get(), "MAIL_RCPT");
  set(h, CURLOPT_UPLOAD, 1L, "UPLOAD");
  set(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()), "INFILESIZE");
  set(h, CURLOPT_READFUNCTION, read_upload, "READFUNCTION");
  set(h, CURLOPT_READDATA, &upload, "READDATA");
  // One connection per report: libcurl closes it when the transfer ends, with QUIT once
  // the login succeeded and without it after a failed connection or login.
  set(h, CURLOPT_FORBID_REUSE, 1L, "FORBID_REUSE");

  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) return;
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  std::string detail = error[0] != '\0' ? error : curl_easy_strerror(rc);
  std::string text = "Mail über " + url + " nicht gesendet: " + std::string(failed_step(rc)) +
                     ": " + detail;
  if (code != 0) text += " (letzte Antwort des Servers " + std::to_string(code) + ")";
  throw Error(text);
}

}  // namespace smtp
