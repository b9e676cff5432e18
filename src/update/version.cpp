// update/version.cpp: parsing and ordering of release versions.
#include "update/version.h"

#include <stdexcept>

namespace update {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a run of digits at `pos` into `value`; false when there is none or it overflows.
bool read_number(std::string_view text, std::size_t& pos, unsigned long& value) {
  const std::size_t start = pos;
  value = 0;
  while (pos < text.size() && is_digit(text[pos])) {
    const unsigned long digit = static_cast<unsigned long>(text[pos] - '0');
    // Tests before multiplying, so value * 10 + digit cannot wrap. With a 32-bit unsigned long,
    // 429496729 may take the digit 5 but not 6.
    if (value > (static_cast<unsigned long>(-1) - digit) / 10) return false;
    value = value * 10 + digit;
    ++pos;
  }
  // At most nine digits count as a number, leading zeros included: "000000001" passes,
  // "0000000001" does not.
  return pos > start && pos - start <= 9;
}

// Turns {6, 1, 0} into {6, 1}; the last number stays, so {0, 0} becomes {0}.
std::vector<unsigned long> without_trailing_zeros(std::vector<unsigned long> numbers) {
  while (numbers.size() > 1 && numbers.back() == 0) numbers.pop_back();
  return numbers;
}

}  // namespace

// Numbers decide first, then the stage by its enumerator order, then the number after the tag. The
// text as written takes no part, so "6.1" equals "6.1.0".
std::strong_ordering Version::operator<=>(const Version& other) const {
  if (auto order = without_trailing_zeros(release) <=> without_trailing_zeros(other.release);
      order != 0)
    return order;
  if (auto order = stage <=> other.stage; order != 0) return order;
  return pre_number <=> other.pre_number;
}

std::optional<Version> parse_version(std::string_view text) {
  Version version;
  version.text = std::string(text);
  std::size_t pos = 0;
  for (;;) {
    unsigned long number = 0;
    if (!read_number(text, pos, number)) return std::nullopt;
    version.release.push_back(number);
    if (pos < text.size() && text[pos] == '.') {
      // Another number must follow the dot, so "6." fails on the next round.
      ++pos;
      continue;
    }
    break;
  }
  if (pos == text.size()) return version;
  // Not empty here, so tag[0] exists.
  const std::string_view tag = text.substr(pos);
  if (tag.rfind("rc", 0) == 0) {
    version.stage = Version::Stage::CANDIDATE;
    pos += 2;
  } else if (tag[0] == 'a' || tag[0] == 'b') {
    version.stage = tag[0] == 'a' ? Version::Stage::ALPHA : Version::Stage::BETA;
    pos += 1;
  } else {
    return std::nullopt;
  }
  // The tag needs a number that ends the text: "6.1rc" and "6.1a1x" are both refused.
  if (!read_number(text, pos, version.pre_number) || pos != text.size()) return std::nullopt;
  return version;
}

bool channel_admits(const std::optional<std::string>& channel, const Version& version) {
  Version::Stage lowest = Version::Stage::FINAL;
  if (channel) {
    if (*channel == "a") lowest = Version::Stage::ALPHA;
    else if (*channel == "b") lowest = Version::Stage::BETA;
    else if (*channel == "rc") lowest = Version::Stage::CANDIDATE;
    else throw std::invalid_argument("unknown pre-release channel \"" + *channel + "\"");
  }
  // Relies on the enumerators running from ALPHA up to FINAL.
  return version.stage >= lowest;
}

}  // namespace update
