// app/redact.h: a repository record's secrets taken out of text that restic or a peer wrote.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/repo_record.h"

namespace app {

// `text` with every occurrence of a secret of `repo` (RepoRecord::secrets()) replaced by
// "***", longer secrets first, so that one holding another is replaced whole. Never throws
// for a record that lacks a key or holds one of the wrong kind.
std::string redact(std::string_view text, const RepoRecord& repo);

// One line of restic's standard error as it may be logged, mailed or pinged: the secrets of
// `repo` replaced, then every character that is not printable escaped (text::printable).
std::string shown_error_line(std::string_view line, const RepoRecord& repo);

// Takes the pieces in which a long line of restic's standard error arrives (a line is cut at
// a fixed size, possibly inside a secret) and gives back their text with the secrets of
// `repo` replaced, as if the line had come whole: the end of a piece in which a secret may
// begin is held back until the next piece. One object per restic process; not thread-safe.
class ErrorLineRedactor {
 public:
  explicit ErrorLineRedactor(const RepoRecord& repo);

  // The text of `piece`, with what was held back before it, that may be shown now, the
  // secrets replaced by "***". Where the line ends (`line_ends`), all of it; otherwise all
  // but its last characters, fewer than the longest secret has (never cutting a UTF-8
  // character). Raw text otherwise: shown_error_line() escapes it for a log.
  std::string take(std::string_view piece, bool line_ends);

 private:
  std::vector<std::string> m_secrets;  // longest first
  std::string m_held;
};

// Each line of a restic process's standard error as `handle` takes it: `shown` as
// shown_error_line() gives it (for logs, mails and pings), `line` the raw text with the
// secrets of `repo` replaced (for what the service reads from it).
using ErrorLineHandler = std::function<void(std::string shown, const std::string& line)>;

// The process::Spec::on_error_line of a restic process of `repo`: every line that is not
// blank goes to `handle`, the secrets replaced also where a long line comes in pieces and a
// cut falls into one. `repo` must outlive the process.
std::function<void(std::string_view piece, bool line_ends)> error_lines(const RepoRecord& repo,
                                                                        ErrorLineHandler handle);

}  // namespace app
