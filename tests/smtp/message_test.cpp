// Tests of the wire form of a message (its decoding is checked by a real MIME parser in
// smtp_test.cpp).
#include "smtp/smtp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

// Splits at each CRLF and drops it, so "a\r\n\r\nb\r\n" gives "a", "" and "b". `start` ends up at
// the size of the text only if the last line is terminated too; a tail without CRLF fails the
// check and is not returned. A bare line feed stays inside its line, where a caller can look for
// it.
std::vector<std::string> wire_lines(const std::string& wire) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = wire.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(wire.substr(start, end - start));
  }
  EXPECT_EQ(start, wire.size()) << "the message must end with CRLF";
  return lines;
}

TEST(Message, HasItsHeadersInOrderWithCrlfLines) {
  std::string body = "    Zeile eins\n\n    Dateien ver\xc3\xa4ndert: 3\n    ";
  // 2027-01-02 22:45:19 UTC
  smtp::Stamp stamp{std::chrono::system_clock::time_point(std::chrono::seconds(1798929919)),
                    "<0123abcd@example.test>"};
  std::string wire = smtp::build_message(
      {"Backupreport Server 1", "backup@example.test", body}, stamp);
  auto lines = wire_lines(wire);
  // Seven headers, the empty line that ends them and at least one line of body; with fewer than
  // eight lines the range copied next would run past the end.
  ASSERT_GE(lines.size(), 9u);
  std::vector<std::string> headers(lines.begin(), lines.begin() + 8);
  EXPECT_EQ(headers, (std::vector<std::string>{
                         "Subject: Backupreport Server 1", "From: backup@example.test",
                         "Date: Sat, 02 Jan 2027 22:45:19 +0000",
                         "Message-ID: <0123abcd@example.test>", "MIME-Version: 1.0",
                         "Content-Type: text/plain; charset=UTF-8",
                         "Content-Transfer-Encoding: base64", ""}));
  for (const auto& line : lines) {
    EXPECT_LE(line.size(), 76u) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << "bare line feed in " << line;
  }
}

TEST(Message, DateIsRfc5322InUtc) {
  struct Case {
    long long seconds;
    const char* date;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 +0000"},
      {1798929919, "Sat, 02 Jan 2027 22:45:19 +0000"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 +0000"},
      {1767225599, "Wed, 31 Dec 2025 23:59:59 +0000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    // The fraction must be cut off, not rounded: 1767225599 s and 999 ms is still 23:59:59 on 31
    // December, while rounding up would give the next year.
    auto when = std::chrono::system_clock::time_point(std::chrono::seconds(c.seconds)) +
                std::chrono::milliseconds(999);
    EXPECT_EQ(smtp::rfc5322_date(when), c.date);
  }
}

// The Message-ID is random and carries the sender's domain, or localhost when the sender
// gives none that may stand there.
TEST(Message, MessageIdIsRandomAtTheSendersDomain) {
  struct Case {
    const char* from;
    const char* domain;
  } cases[] = {
      {"backup@example.test", "example.test"},
      {"Quillhold <backup@mail.example.test>", "mail.example.test"},
      {"backup", "localhost"},
      {"backup@[127.0.0.1]", "localhost"},
      {"backup@exa mple>x", "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    auto first = smtp::new_stamp(c.from).message_id;
    auto second = smtp::new_stamp(c.from).message_id;
    EXPECT_NE(first, second);
    std::string suffix = std::string("@") + c.domain + ">";
    ASSERT_EQ(first.size(), 1 + 32 + suffix.size()) << first;
    EXPECT_EQ(first.front(), '<');
    EXPECT_EQ(first.substr(33), suffix);
    // The search starts after the '<' and must stop at index 33, the '@', so the 32 characters
    // from 1 to 32 are all lowercase hex digits.
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef", 1), 33u) << first;
  }
}

TEST(Message, EncodesSubjectsThatAreNotPlainAscii) {
  const std::string umlauts = "Backupreport B\xc3\xbcro M\xc3\xbcller";
  // 92 bytes, too long for one encoded word: of its 75 characters 12 are framing, which leaves
  // room for 60 of base64, or 45 bytes. The subject therefore needs at least three words and has
  // to be folded.
  const std::string long_umlauts = "Backupreport " + std::string(30, 'x') + " \xc3\xa4\xc3\xb6\xc3\xbc" +
                                   std::string(40, 'y') + "\xc3\xa4";
  struct Case {
    std::string subject;
    bool encoded;
  } cases[] = {
      {"Backupreport Server mit Leerzeichen", false},
      {umlauts, true},
      {long_umlauts, true},
      {"Backupreport =?UTF-8?B?eA==?=", true},  // looks encoded, is not
      {"Backupreport a\r\nBcc: x@example.test", true},  // no header injection
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    auto lines = wire_lines(smtp::build_message({c.subject, "a@example.test", "x"}));
    if (!c.encoded) {
      EXPECT_EQ(lines[0], "Subject: " + c.subject);
      continue;
    }
    EXPECT_EQ(lines[0].rfind("Subject: =?UTF-8?B?", 0), 0u);
    // Folded continuation lines start with a blank; each encoded word fits RFC 2047's 75.
    std::size_t i = 0;
    // The first word follows the nine characters of "Subject: ", later ones a single blank. The
    // loop stops at the first line that is not a continuation, and that must be the From header: a
    // line break let through from the subject would show up here as a header of its own.
    do {
      std::string word = i == 0 ? lines[0].substr(9) : lines[i].substr(1);
      EXPECT_LE(word.size(), 75u);
      EXPECT_EQ(word.rfind("=?UTF-8?B?", 0), 0u);
      EXPECT_EQ(word.substr(word.size() - 2), "?=");
    } while (lines[++i][0] == ' ');
    EXPECT_EQ(lines[i], "From: a@example.test");
  }
}

TEST(Message, RejectsAddressesWithControlCharacters) {
  const std::string injected = "a@example.test\r\nBcc: x@example.test";
  // A line break in a subject is encoded away, but one in the sender's address makes the whole
  // message fail with an exception.
  EXPECT_THROW(smtp::build_message({"s", injected, "x"}), smtp::Error);
}

}  // namespace
