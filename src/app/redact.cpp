// app/redact.cpp: replacing a record's secrets in text.
#include "app/redact.h"

#include "text/printable.h"

#include <algorithm>
#include <vector>

namespace app {

std::string redact(std::string_view text, const RepoRecord& repo) {
  std::vector<std::string> secrets = repo.secrets();
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string out(text);
  for (const auto& secret : secrets) {
    for (auto at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3))
      out.replace(at, secret.size(), "***");
  }
  return out;
}

std::string shown_error_line(std::string_view line, const RepoRecord& repo) {
  // Replaced before and after the escaping: a secret with a character that the escaping
  // changes is still found in the raw text, and the escaping cannot make a new one.
  return redact(text::printable(redact(line, repo)), repo);
}

}  // namespace app
