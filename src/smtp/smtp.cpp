// smtp/smtp.cpp: delivery of one message over SMTP with implicit TLS (net layer, smtps://).
#include "smtp/smtp.h"

#include "net/handle.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace smtp {
namespace {

struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using List = std::unique_ptr<curl_slist, ListDeleter>;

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
void check_envelope_address(std::string_view what, const std::string& address) {
  bool bad = address.empty() || std::any_of(address.begin(), address.end(), [](char c) {
               return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
             });
  if (bad) throw Error("ungültige " + std::string(what) + " \"" + address + "\"");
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
  check_envelope_address("Absenderadresse", sender);
  check_envelope_address("Empfängeradresse", recipient);
  // An IPv6 literal needs brackets in a URL.
  bool ipv6 = settings.server.find(':') != std::string::npos;
  const std::string host = ipv6 ? "[" + settings.server + "]" : settings.server;
  const std::string url = "smtps://" + host + ":" + std::to_string(settings.port);
  net::Deadline deadline = net::mail_delivery();
  if (settings.connect_timeout.count() > 0) deadline.connect = settings.connect_timeout;
  if (settings.total_timeout.count() > 0) deadline.total = settings.total_timeout;
  Upload upload{message};
  List recipients(curl_slist_append(nullptr, recipient.c_str()));
  if (!recipients) throw Error("Mail über " + url + " nicht gesendet: kein Speicher");
  try {
    net::Handle h("smtps", deadline);
    h.set(CURLOPT_URL, url.c_str(), "URL");
    h.set(CURLOPT_USERNAME, settings.username.c_str(), "USERNAME");
    h.set(CURLOPT_PASSWORD, settings.password.c_str(), "PASSWORD");
    h.set(CURLOPT_MAIL_FROM, sender.c_str(), "MAIL_FROM");
    h.set(CURLOPT_MAIL_RCPT, recipients.get(), "MAIL_RCPT");
    h.set(CURLOPT_UPLOAD, 1L, "UPLOAD");
    h.set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()), "INFILESIZE");
    h.set(CURLOPT_READFUNCTION, read_upload, "READFUNCTION");
    h.set(CURLOPT_READDATA, &upload, "READDATA");
    // One connection per report: libcurl closes it when the transfer ends, with QUIT once
    // the login succeeded and without it after a failed connection or login.
    h.set(CURLOPT_FORBID_REUSE, 1L, "FORBID_REUSE");
    CURLcode rc = h.perform();
    if (rc == CURLE_OK) return;
    std::string text = "Mail über " + url + " nicht gesendet: " +
                       std::string(failed_step(rc)) + ": " + h.describe(rc);
    if (long code = h.response_code(); code != 0)
      text += " (letzte Antwort des Servers " + std::to_string(code) + ")";
    throw Error(text);
  } catch (const net::Error&) {
    std::throw_with_nested(Error("Mail über " + url + " nicht gesendet"));
  }
}

}  // namespace smtp
