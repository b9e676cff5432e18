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

}  // namespace app
