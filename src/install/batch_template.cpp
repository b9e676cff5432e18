// install/batch_template.cpp: the one-pass placeholder filling.
#include "install/batch_template.h"

#include "install/error.h"

namespace install {

namespace {

[[noreturn]] void single_brace(char brace, std::size_t offset, std::string_view verb) {
  throw Error(std::string("template: single '") + brace + "' at offset " +
              std::to_string(offset) + " " + std::string(verb) +
              " no placeholder (write '" + brace + brace + "' for a literal brace)");
}

}  // namespace

// `at` is the offset of the next unread byte, and each branch either moves it forward or throws,
// so the loop ends.
std::string fill_template(std::string_view text, const TemplateValues& values) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (c != '{' && c != '}') {
      out += c;
      ++at;
    } else if (at + 1 < text.size() && text[at + 1] == c) {
      // Pairs are taken from the left before a placeholder is considered: "{{x}}" gives "{x}", and
      // "{{{x}" gives "{" followed by the value of x.
      out += c;  // a doubled brace
      at += 2;
    } else if (c == '}') {
      single_brace('}', at, "closes");
    } else {
      // A placeholder's name runs to the next closing brace and holds no brace itself.
      const auto end = text.find_first_of("{}", at + 1);
      // A second "{" also ends the search, so "{a{b}" is reported at offset 0. single_brace does
      // not return, so `end` is a valid offset below.
      if (end == std::string_view::npos || text[end] != '}') single_brace('{', at, "opens");
      const auto name = text.substr(at + 1, end - at - 1);
      // The map's std::less<> lets find take the string_view without building a std::string.
      const auto value = values.find(name);
      if (value == values.end())
        throw Error("template: no value for placeholder {" + std::string(name) + "} at offset " +
                    std::to_string(at));
      out += value->second;
      at = end + 1;
    }
  }
  return out;
}

}  // namespace install
