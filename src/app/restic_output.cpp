// app/restic_output.cpp: decoding restic's lines straight into mapping notation (no document
// is built on the stream path).
#include "app/restic_output.h"

#include "text/json_notation.h"
#include "text/notation.h"
#include "text/words.h"
#include "text/utf8.h"

#include <nlohmann/json.hpp>


namespace app {
namespace {

using Json = nlohmann::ordered_json;

}  // namespace

std::string_view strip(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && text::is_white_space(text[begin])) ++begin;
  while (end > begin && text::is_white_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

const Record& RecordReader::read(std::string_view line) {
  Record& r = m_record;
  r.text = strip(text::to_valid_utf8(line, m_utf8));
  r.summary = false;
  if (r.text.empty()) {
    r.kind = Record::Kind::blank;
    return r;
  }
  auto result = m_json.convert(r.text, r.notation, r.type);
  if (!result.valid) {
    r.kind = Record::Kind::invalid;
    return r;
  }
  if (!result.top_is_object) {
    r.kind = Record::Kind::not_object;
    return r;
  }
  r.kind = Record::Kind::object;
  if (!result.has_type) r.type = "None";
  if (result.repeated_key) {
    // A repeated key keeps its first place with its last value; rare enough for a document.
    Json doc = document();
    r.notation = text::to_notation(doc);
    auto type = doc.find("message_type");
    result.type_is_text = type != doc.end() && type->is_string();
    r.type = type == doc.end()   ? "None"
             : type->is_string() ? type->get<std::string>()
                                 : text::to_notation(*type);
  }
  r.summary = result.type_is_text && r.type == "summary";
  return r;
}

Json RecordReader::document() const {
  auto doc = m_json.document(m_record.text);
  // read() found the text valid, and the document follows the same rules.
  return doc ? std::move(*doc) : Json::object();
}

void append_echo(std::string& out, const Record& record) {
  switch (record.kind) {
    case Record::Kind::object:
      out.append("Typ: ").append(record.type).append(" Daten: ").append(record.notation) += '\n';
      break;
    case Record::Kind::invalid:
      out.append("Kein gültiges JSON: ").append(record.text) += '\n';
      break;
    default:
      break;
  }
}

std::optional<Json> error_record(std::string_view line) {
  line = strip(line);
  if (line.empty() || line.front() != '{') return std::nullopt;
  std::string utf8;  // a file name in bytes that are not UTF-8 is still named
  auto record = Json::parse(text::to_valid_utf8(line, utf8), nullptr, false);
  if (record.is_discarded() || !record.is_object()) return std::nullopt;
  auto type = record.find("message_type");
  if (type == record.end() || *type != "error") return std::nullopt;
  return record;
}

std::optional<std::string> error_record_file(const Json& record) {
  auto item = record.find("item");
  if (item != record.end() && item->is_string() && !item->get_ref<const std::string&>().empty())
    return item->get<std::string>();
  auto error = record.find("error");
  if (error == record.end() || !error->is_object()) return std::nullopt;
  auto path = error->find("Path");
  if (path != error->end() && path->is_string()) return path->get<std::string>();
  return std::nullopt;
}

std::optional<std::string_view> skipped_missing_path(std::string_view line) {
  static constexpr std::string_view SUFFIX = " does not exist, skipping";
  line = strip(line);
  if (line.size() <= SUFFIX.size() || line.substr(line.size() - SUFFIX.size()) != SUFFIX)
    return std::nullopt;
  return line.substr(0, line.size() - SUFFIX.size());
}

bool says_locked(std::string_view line) {
  return line.find("repository is already locked") != std::string_view::npos;
}

bool lock_exit_status(int status) { return status == 1 || status == 11; }

}  // namespace app
