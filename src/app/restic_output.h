// app/restic_output.h: restic's JSON line stream: lines, records, and their echo.
#pragma once

#include "text/json_notation.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

// Cuts a byte stream into lines. A line ends at a line feed, a carriage return followed by a
// line feed, or a lone carriage return, also when the pair is split between two reads.
class LineSplitter {
 public:
  // Calls on_line(std::string_view) for each line that `bytes` completes.
  template <typename OnLine>
  void feed(std::string_view bytes, OnLine&& on_line);

  // Calls on_line for the last line when the stream ended without a line end.
  template <typename OnLine>
  void finish(OnLine&& on_line) {
    if (!m_partial.empty()) on_line(std::string_view(m_partial));
    m_partial.clear();
  }

 private:
  std::string m_partial;
  bool m_after_cr = false;  // the previous byte ended a line with a carriage return
};

// Leading and trailing white space removed.
std::string_view strip(std::string_view text);

// One line of restic's output, decoded.
struct Record {
  enum class Kind { blank, invalid, object, not_object };
  Kind kind = Kind::blank;
  std::string_view text;  // the stripped line (valid UTF-8)
  std::string notation;   // an object in mapping notation
  std::string type;       // its message_type as the echo shows it ("None" when missing)
  bool summary = false;   // message_type is exactly "summary"
};

// Decodes lines. Keeps its buffers from line to line, so the stream path allocates nothing
// per line once warmed up. Not thread-safe: one reader per backup run.
class RecordReader {
 public:
  // Decodes `line` (raw bytes, no line end). The result lives until the next call.
  const Record& read(std::string_view line);

  // The record last read (an object) as a document, read by the same rules as its echo
  // (JsonNotation::document), so a record that was echoed can always be handed on.
  nlohmann::ordered_json document() const;

 private:
  Record m_record;
  std::string m_utf8;
  mutable text::JsonNotation m_json;
};

// A line of restic's standard error that is one of its JSON error records (an object whose
// message_type is "error"), as a document; nullopt for any other line. restic 0.14 writes
// these records to standard error, not to standard output.
std::optional<nlohmann::ordered_json> error_record(std::string_view line);

// The file an error record names: its "item", else the "Path" of its "error" member
// (restic 0.14 writes {"Op","Path","Err"} there, later versions {"message"}); nullopt when
// it names none.
std::optional<std::string> error_record_file(const nlohmann::ordered_json& record);

// The source path of the line "{path} does not exist, skipping" that restic writes on
// standard error for a path it leaves out; nullopt for any other line.
std::optional<std::string_view> skipped_missing_path(std::string_view line);

// Whether a line of restic's standard error says that another process holds the repository's
// lock ("unable to create lock in backend: repository is already locked by PID ..." or
// "... locked exclusively by PID ..."), so that restic did nothing and may be tried again.
bool says_locked(std::string_view line);

// Whether restic's exit status is the one with which it ends on such a line: 1 in restic 0.14,
// 11 in later versions.
bool lock_exit_status(int status);

// Appends the echo of `record` (its line on standard output) to `out`:
// "Typ: {type} Daten: {notation}" or "Kein gültiges JSON: {line}"; nothing for a blank line.
void append_echo(std::string& out, const Record& record);

template <typename OnLine>
void LineSplitter::feed(std::string_view bytes, OnLine&& on_line) {
  std::size_t start = 0;
  if (m_after_cr && !bytes.empty() && bytes.front() == '\n') start = 1;
  m_after_cr = false;
  // The next line feed and carriage return, each found with memchr once.
  auto find = [&](char c, std::size_t from) {
    auto* hit = static_cast<const char*>(std::memchr(bytes.data() + from, c, bytes.size() - from));
    return hit ? static_cast<std::size_t>(hit - bytes.data()) : bytes.size();
  };
  std::size_t lf = find('\n', start), cr = find('\r', start);
  while (start < bytes.size()) {
    std::size_t end = std::min(lf, cr);
    if (end == bytes.size()) break;
    if (m_partial.empty()) {
      on_line(bytes.substr(start, end - start));
    } else {
      m_partial.append(bytes.substr(start, end - start));
      on_line(std::string_view(m_partial));
      m_partial.clear();
    }
    start = end + 1;
    if (end == cr) {
      if (start == bytes.size()) {
        m_after_cr = true;
      } else if (bytes[start] == '\n') {
        ++start;
      }
      cr = find('\r', start);
    }
    if (lf < start) lf = find('\n', start);
  }
  m_partial.append(bytes.substr(start));
}

}  // namespace app
