// text/words.cpp: the two word-splitting rules.
#include "text/words.h"

namespace text {
namespace {

// Splits text into words in two ways that differ in their separators too. split_posix uses the
// four characters here and builds each word piece by piece, since quoted and bare parts may join.
// split_windows uses the wider is_white_space and cuts words out as plain slices. Blank text gives
// no words in either.
bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::vector<std::string> split_posix(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;  // quotes make a word even when it stays empty
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (is_separator(c)) {
      if (in_word) words.push_back(std::move(word));
      // A moved-from string has no specified content, so it is cleared before reuse.
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\\') {
      if (++i == text.size()) throw SplitError("Backslash am Ende ohne folgendes Zeichen");
      word += text[i];
    } else if (c == '\'') {
      auto close = text.find('\'', i + 1);
      if (close == std::string_view::npos) throw SplitError("einfaches Anführungszeichen nicht geschlossen");
      word.append(text.substr(i + 1, close - i - 1));
      // The loop's own increment then steps past the closing quote, and the word stays open: a'b
      // c'd gives ab cd.
      i = close;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i == text.size()) throw SplitError("doppeltes Anführungszeichen nicht geschlossen");
        if (text[i] == '"') break;
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == '"'))
          ++i;
        word += text[i];
      }
    } else {
      word += c;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::vector<std::string> split_windows(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_white_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_white_space(text[i])) ++i;
    // Trailing white space leaves start at the end, which must not add an empty word.
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

}  // namespace text
