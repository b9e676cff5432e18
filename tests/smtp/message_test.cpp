// Tests of the wire form of a message (its decoding is checked by a real MIME parser in
// smtp_test.cpp).
#include "smtp/smtp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Cuts at CRLF alone and drops it: "a\r\n\r\nb\r\n" gives "a", "" and "b". A bare line feed stays
// inside its line, where the callers can look for it.
std::vector<std::string> wire_lines(const std::string& wire) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = wire.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(wire.substr(start, end - start));
  }
  // Text behind the last CRLF is not in the result, so the check keeps it from being lost
  // unnoticed.
  EXPECT_EQ(start, wire.size()) << "the message must end with CRLF";
  return lines;
}

TEST(Message, HasSubjectFromAndMimeHeadersOnlyWithCrlfLines) {
  std::string body = "    Zeile eins\n\n    Dateien ver\xc3\xa4ndert: 3\n    ";
  std::string wire = smtp::build_message({"Backupreport Server 1", "backup@example.test", body});
  auto lines = wire_lines(wire);
  // The copy of six header lines below would run past the end of a shorter list; the seventh is
  // the first line of the body.
  ASSERT_GE(lines.size(), 7u);
  std::vector<std::string> headers(lines.begin(), lines.begin() + 6);
  EXPECT_EQ(headers, (std::vector<std::string>{
                         "Subject: Backupreport Server 1", "From: backup@example.test",
                         "MIME-Version: 1.0", "Content-Type: text/plain; charset=UTF-8",
                         "Content-Transfer-Encoding: base64", ""}));
  for (const auto& line : lines) {
    EXPECT_LE(line.size(), 76u) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << "bare line feed in " << line;
  }
  EXPECT_EQ(wire.find("\nTo:"), std::string::npos);
}

TEST(Message, EncodesSubjectsThatAreNotPlainAscii) {
  const std::string umlauts = "Backupreport B\xc3\xbcro M\xc3\xbcller";
  // 92 bytes: an encoded word of 75 characters has 63 left for base64, which is 60 in whole groups
  // or 45 bytes, so this subject needs at least three words and must fold.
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
    // Each turn strips "Subject: " or the blank of the fold. The loop ends at the first line
    // without a leading blank; an empty line ends it too, as its [0] is the null character.
    do {
      std::string word = i == 0 ? lines[0].substr(9) : lines[i].substr(1);
      EXPECT_LE(word.size(), 75u);
      EXPECT_EQ(word.rfind("=?UTF-8?B?", 0), 0u);
      EXPECT_EQ(word.substr(word.size() - 2), "?=");
    } while (lines[++i][0] == ' ');
    EXPECT_EQ(lines[i], "From: a@example.test");
  }
}

// Unlike a subject, which is encoded, a sender with a line break is refused.
TEST(Message, RejectsFromWithControlCharacters) {
  EXPECT_THROW(smtp::build_message({"s", "a@example.test\r\nBcc: x@example.test", "x"}),
               smtp::Error);
}

}  // namespace
