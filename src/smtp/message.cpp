// smtp/message.cpp: the wire form of a plain-text UTF-8 message.
#include "smtp/smtp.h"

#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <cctype>
#include <vector>

namespace smtp {
namespace {

constexpr std::size_t MAX_LINE = 76;  // RFC 2045's limit for encoded lines

bool is_plain_header_text(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

std::string base64(std::string_view bytes) {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    unsigned value = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) value |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) value |= static_cast<unsigned char>(bytes[i + 2]);
    out += ALPHABET[(value >> 18) & 63];
    out += ALPHABET[(value >> 12) & 63];
    out += i + 1 < bytes.size() ? ALPHABET[(value >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? ALPHABET[value & 63] : '=';
  }
  return out;
}

// Splits UTF-8 text into pieces of at most `limit` bytes without cutting a character.
std::vector<std::string_view> utf8_chunks(std::string_view text, std::size_t limit) {
  std::vector<std::string_view> chunks;
  while (!text.empty()) {
    std::size_t end = text.size() <= limit ? text.size() : limit;
    // Step back over continuation bytes (10xxxxxx) so a character stays whole.
    while (end < text.size() && end > 1 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80)
      --end;
    chunks.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return chunks;
}

// RFC 2047 encoded words ("=?UTF-8?B?...?="), one per folded line. 45 bytes give 60
// base64 characters, so each word stays within the 75 characters RFC 2047 allows.
std::string encoded_words(std::string_view text) {
  std::string out;
  for (std::string_view chunk : utf8_chunks(text, 45)) {
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + base64(chunk) + "?=";
  }
  return out;
}

// The body's bytes in base64, in lines of 76 characters. base64 carries the text exactly as
// given: its line feeds stay line feeds, and a body whose last line has no line end arrives
// without one (the CRLFs of the encoded lines are not part of the text).
std::string base64_lines(std::string_view body) {
  std::string encoded = base64(body);
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); i += MAX_LINE) {
    out += encoded.substr(i, MAX_LINE);
    out += "\r\n";
  }
  return out;
}

// The domain of an address ("a@example.org" or "Name <a@example.org>"), or "localhost" when
// it has none that is a plain host name: the Message-ID must not carry anything else.
std::string domain_of(std::string_view address) {
  auto at = address.rfind('@');
  if (at == std::string_view::npos) return "localhost";
  std::string_view domain = address.substr(at + 1);
  if (!domain.empty() && domain.back() == '>') domain.remove_suffix(1);
  bool plain = !domain.empty() && domain.front() != '.' && domain.back() != '.';
  for (char c : domain)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-')) plain = false;
  return plain ? std::string(domain) : "localhost";
}

std::string two_digits(unsigned value) {
  return std::string{static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10)};
}

void check_header_address(const std::string& address, const char* header, const char* what) {
  if (!is_plain_header_text(address))
    throw Error(std::string("ungültige ") + what + " für die Kopfzeile " + header + ": \"" +
                address + "\" enthält ein Steuerzeichen oder Nicht-ASCII-Text");
}

}  // namespace

Stamp new_stamp(const std::string& from) {
  std::array<unsigned char, 16> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
    throw Error("keine Zufallszahl für die Message-ID");
  static constexpr char HEX[] = "0123456789abcdef";
  std::string id = "<";
  for (unsigned char byte : random) {
    id += HEX[byte >> 4];
    id += HEX[byte & 15];
  }
  id += '@';
  id += domain_of(from);
  id += '>';
  return {std::chrono::system_clock::now(), id};
}

std::string rfc5322_date(std::chrono::system_clock::time_point date) {
  static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  using namespace std::chrono;
  auto day = floor<days>(date);
  year_month_day ymd(day);
  hh_mm_ss time(floor<seconds>(date - day));
  return std::string(DAYS[weekday(day).c_encoding()]) + ", " +
         two_digits(static_cast<unsigned>(ymd.day())) + " " +
         MONTHS[static_cast<unsigned>(ymd.month()) - 1] + " " +
         std::to_string(static_cast<int>(ymd.year())) + " " +
         two_digits(static_cast<unsigned>(time.hours().count())) + ":" +
         two_digits(static_cast<unsigned>(time.minutes().count())) + ":" +
         two_digits(static_cast<unsigned>(time.seconds().count())) + " +0000";
}

std::string build_message(const Message& message) {
  return build_message(message, new_stamp(message.from));
}

std::string build_message(const Message& message, const Stamp& stamp) {
  check_header_address(message.from, "From", "Absenderadresse");
  // Plain text that merely looks like an encoded word ("=?") is encoded as well, so that
  // readers do not decode it.
  bool plain = is_plain_header_text(message.subject) &&
               message.subject.find("=?") == std::string::npos;
  std::string subject = plain ? message.subject : encoded_words(message.subject);
  std::string out;
  out += "Subject: " + subject + "\r\n";
  out += "From: " + message.from + "\r\n";
  out += "Date: " + rfc5322_date(stamp.date) + "\r\n";
  out += "Message-ID: " + stamp.message_id + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=UTF-8\r\n";
  out += "Content-Transfer-Encoding: base64\r\n";
  out += "\r\n";
  out += base64_lines(message.body);
  return out;
}

}  // namespace smtp
