// app/redact.cpp: replacing a record's secrets in text.
#include "app/redact.h"

#include "app/restic_output.h"
#include "text/printable.h"

#include <algorithm>
#include <vector>

namespace app {

namespace {

std::vector<std::string> longest_first(std::vector<std::string> secrets) {
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return secrets;
}

std::string replaced(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  for (const auto& secret : secrets) {
    for (auto at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3))
      out.replace(at, secret.size(), "***");
  }
  return out;
}

bool continues_utf8(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string redact(std::string_view text, const RepoRecord& repo) {
  return replaced(text, longest_first(repo.secrets()));
}

std::string shown_error_line(std::string_view line, const RepoRecord& repo) {
  // Replaced before and after the escaping: a secret with a character that the escaping
  // changes is still found in the raw text, and the escaping cannot make a new one.
  return redact(text::printable(redact(line, repo)), repo);
}

ErrorLineRedactor::ErrorLineRedactor(const RepoRecord& repo)
    : m_secrets(longest_first(repo.secrets())) {}

std::string ErrorLineRedactor::take(std::string_view piece, bool line_ends) {
  m_held.append(piece);
  std::string text = replaced(m_held, m_secrets);
  m_held.clear();
  const std::size_t longest = m_secrets.empty() ? 0 : m_secrets.front().size();
  if (line_ends || longest < 2) return text;
  // A secret that is not whole in `text` begins in its last longest - 1 characters.
  std::size_t cut = text.size() - std::min(text.size(), longest - 1);
  for (int back = 0; back < 3 && cut > 0 && continues_utf8(text[cut]); ++back) --cut;
  m_held = text.substr(cut);
  text.resize(cut);
  return text;
}

std::function<void(std::string_view piece, bool line_ends)> error_lines(const RepoRecord& repo,
                                                                        ErrorLineHandler handle) {
  return [&repo, handle = std::move(handle), redactor = ErrorLineRedactor(repo)](
             std::string_view piece, bool line_ends) mutable {
    const std::string line = redactor.take(piece, line_ends);
    if (strip(line).empty()) return;
    handle(shown_error_line(strip(line), repo), line);
  };
}

}  // namespace app
