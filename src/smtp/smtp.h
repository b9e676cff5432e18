// smtp/smtp.h: single-part plain-text mail messages and their delivery over SMTP with
// implicit TLS and login.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

namespace smtp {

// Every failure of this facility: an invalid header value, or a failed delivery. The
// message names the server and the step that failed; it never holds the password.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A plain-text message: the headers Subject, From, Date and Message-ID, and a UTF-8 body. The
// recipient stands in the SMTP envelope only: the message has no To header.
struct Message {
  std::string subject;  // any UTF-8 text; encoded per RFC 2047 when it is not plain ASCII
  std::string from;     // an address as it stands in the From header
  std::string body;     // UTF-8 text, delivered byte for byte
};

// What makes one message unique: its Date and its Message-ID header.
struct Stamp {
  std::chrono::system_clock::time_point date;
  std::string message_id;  // with its angle brackets: "<...@domain>"
};

// A stamp for a message from `from` made now: the current time, and a Message-ID of 32 hex
// digits from OpenSSL's random generator at the domain of `from` (the text after its last
// "@", without a closing ">"; "localhost" when that is no plain domain name). Throws
// smtp::Error when the random generator fails. Safe from any thread.
Stamp new_stamp(const std::string& from);

// `date` as RFC 5322 writes it, in UTC: "Sat, 02 Jan 2027 22:45:19 +0000". Pure function.
std::string rfc5322_date(std::chrono::system_clock::time_point date);

// The message in its wire form: headers Subject, From, Date and Message-ID (from
// `stamp`), MIME-Version, Content-Type (text/plain; charset=UTF-8) and
// Content-Transfer-Encoding (base64), an empty line and the body's bytes in base64, so the
// body arrives byte for byte, its line feeds included. Every line ends with CRLF. Throws
// smtp::Error when `from` holds a control character or non-ASCII text. Pure
// function, safe from any thread.
std::string build_message(const Message& message, const Stamp& stamp);

// The same with new_stamp(message.from): the form every mail of the service is sent in.
std::string build_message(const Message& message);

// Where and how to deliver. Read only by send().
struct Settings {
  std::string server;  // host name; the certificate must name it
  int port = 465;      // SMTP over implicit TLS: TLS from the first byte
  std::string username;
  std::string password;
  // Limits of one delivery: for the connection (TCP, TLS handshake, greeting, login) and
  // for the whole exchange. A server that stops answering fails the delivery when either
  // runs out. Zero: the network layer's mail deadline (net::mail_delivery(): 20 s to
  // connect, 60 s in all).
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds total_timeout{0};
};

// Delivers `message` (as made by build_message) to `recipient`, the only envelope
// recipient, with `sender` as the envelope sender: connects with TLS to
// settings.server:settings.port, verifies the certificate and host name under the net
// layer's one policy (net/handle.h: SSL_CERT_FILE, when set, is the only trust anchor),
// greets with EHLO,
// logs in and sends. After a failed connection, handshake or login the connection is
// closed without QUIT; once the login succeeded, QUIT is sent before the connection is
// closed, whether the message was accepted or refused. Nothing of the exchange is traced.
// Throws smtp::Error naming the server and the failed step (connection, certificate,
// login, sender, recipient, message, time-out). Safe to call from several threads at once:
// each call has its own connection.
void send(const Settings& settings, const std::string& sender, const std::string& recipient,
          const std::string& message);

}  // namespace smtp
