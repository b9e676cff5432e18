// app/redact.h: a repository record's secrets taken out of text that restic or a peer wrote.
#pragma once

#include <string>
#include <string_view>

#include "app/repo_record.h"

namespace app {

// `text` with every occurrence of a secret of `repo` (RepoRecord::secrets()) replaced by
// "***", longer secrets first, so that one holding another is replaced whole. Never throws
// for a record that lacks a key or holds one of the wrong kind.
std::string redact(std::string_view text, const RepoRecord& repo);

// One line of restic's standard error as it may be logged, mailed or pinged: the secrets of
// `repo` replaced, then every character that is not printable escaped (text::printable).
std::string shown_error_line(std::string_view line, const RepoRecord& repo);

}  // namespace app
