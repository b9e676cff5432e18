// app/restic_output.cpp: decoding restic's lines straight into mapping notation (no document
// is built on the stream path).
#include "app/restic_output.h"

#include "app/notation.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>

namespace app {
namespace {

using Json = nlohmann::ordered_json;

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F); }

// Length of the well-formed UTF-8 sequence at `s[i]`, or, when it is ill-formed, minus the
// number of bytes its maximal ill-formed prefix covers (at least one).
int sequence_length(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = at(i);
  if (b < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) need = 1;
  else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;  // no overlong forms
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    std::size_t pos = i + static_cast<std::size_t>(k);
    if (pos >= s.size()) return -k;
    unsigned char c = at(pos);
    bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!ok) return -k;
  }
  return need + 1;
}

// Writes a JSON text in mapping notation as the parser reads it.
class NotationWriter : public nlohmann::json_sax<Json> {
 public:
  NotationWriter(Record& record, std::vector<std::string>& keys) : m_record(record), m_keys(keys) {}

  bool repeated_key() const { return m_repeated_key; }
  bool top_is_object() const { return m_top_is_object; }

  bool null() override { return scalar("None"); }
  bool boolean(bool value) override { return scalar(value ? "True" : "False"); }
  bool number_integer(number_integer_t value) override {
    before_value();
    out().append(std::to_string(value));
    return after_value();
  }
  bool number_unsigned(number_unsigned_t value) override {
    before_value();
    out().append(std::to_string(value));
    return after_value();
  }
  bool number_float(number_float_t value, const string_t& literal) override {
    before_value();
    // A whole number too long for 64 bits keeps all its digits.
    if (literal.find_first_of(".eE") == string_t::npos)
      out().append(literal);
    else
      append_float(out(), value);
    return after_value();
  }
  bool string(string_t& value) override {
    bool is_type = m_capture_type && m_expect_value_of_key;
    before_value();
    append_quoted(out(), value);
    after_value();
    if (is_type) m_record.type = value;  // the echo shows text without its quotes
    return true;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (m_levels.empty()) m_top_is_object = true;
    before_value();
    out() += '{';
    m_levels.push_back({true, true, m_key_count});
    return true;
  }
  bool key(string_t& value) override {
    Level& level = m_levels.back();
    for (std::size_t k = level.first_key; k < m_key_count; ++k)
      if (m_keys[k] == value) m_repeated_key = true;
    if (m_key_count == m_keys.size()) m_keys.emplace_back();
    m_keys[m_key_count++] = value;
    if (!level.first) out() += ", ";
    level.first = false;
    append_quoted(out(), value);
    out() += ": ";
    m_expect_value_of_key = true;
    if (m_levels.size() == 1 && value == "message_type") {
      m_capture_type = true;
      m_type_start = out().size();
    }
    return true;
  }
  bool end_object() override {
    out() += '}';
    m_key_count = m_levels.back().first_key;
    m_levels.pop_back();
    return after_value();
  }
  bool start_array(std::size_t) override {
    before_value();
    out() += '[';
    m_levels.push_back({false, true, m_key_count});
    return true;
  }
  bool end_array() override {
    out() += ']';
    m_levels.pop_back();
    return after_value();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  struct Level {
    bool is_object;
    bool first;
    std::size_t first_key;
  };

  std::string& out() { return m_record.notation; }

  bool scalar(const char* word) {
    before_value();
    out() += word;
    return after_value();
  }

  void before_value() {
    if (m_expect_value_of_key) {
      m_expect_value_of_key = false;
      if (m_capture_type) {  // the value of the top level's message_type begins here
        m_capture_type = false;
        m_capturing_nested = true;
        m_capture_depth = m_levels.size();
      }
      return;
    }
    if (!m_levels.empty()) {
      Level& level = m_levels.back();
      if (!level.first) out() += ", ";
      level.first = false;
    }
  }

  bool after_value() {
    if (m_capturing_nested && m_levels.size() == m_capture_depth) {
      m_capturing_nested = false;
      m_record.type = out().substr(m_type_start);
    }
    return true;
  }

  Record& m_record;
  std::vector<std::string>& m_keys;
  std::vector<Level> m_levels;
  std::size_t m_key_count = 0;
  bool m_repeated_key = false;
  bool m_top_is_object = false;
  bool m_expect_value_of_key = false;
  bool m_capture_type = false;
  bool m_capturing_nested = false;
  std::size_t m_capture_depth = 0;
  std::size_t m_type_start = 0;
};

}  // namespace

std::string_view strip(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && is_space(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && is_space(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

std::string_view to_valid_utf8(std::string_view bytes, std::string& buffer) {
  std::size_t i = 0;
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  int len = 0;
  while (i < bytes.size() && (len = sequence_length(bytes, i)) > 0) i += static_cast<std::size_t>(len);
  if (i == bytes.size()) return bytes;
  buffer.assign(bytes.substr(0, i));
  while (i < bytes.size()) {
    len = sequence_length(bytes, i);
    if (len > 0) {
      buffer.append(bytes.substr(i, static_cast<std::size_t>(len)));
      i += static_cast<std::size_t>(len);
    } else {
      buffer.append("\xEF\xBF\xBD");
      i += static_cast<std::size_t>(-len == 1 ? 1 : -len);
    }
  }
  return buffer;
}

const Record& RecordReader::read(std::string_view line) {
  Record& r = m_record;
  r.text = strip(to_valid_utf8(line, m_utf8));
  r.notation.clear();
  r.type = "None";
  r.summary = false;
  if (r.text.empty()) {
    r.kind = Record::Kind::blank;
    return r;
  }
  NotationWriter writer(r, m_keys);
  bool valid = Json::sax_parse(r.text.begin(), r.text.end(), &writer);
  if (!valid) {
    r.kind = Record::Kind::invalid;
    return r;
  }
  if (!writer.top_is_object()) {
    r.kind = Record::Kind::not_object;
    return r;
  }
  r.kind = Record::Kind::object;
  if (writer.repeated_key()) {
    // A repeated key keeps its first place with its last value; rare enough for a document.
    Json doc = Json::parse(r.text);
    r.notation = to_notation(doc);
    auto type = doc.find("message_type");
    r.type = type == doc.end() ? "None" : type->is_string() ? type->get<std::string>() : to_notation(*type);
  }
  r.summary = r.type == "summary";  // only text can show as summary without quotes
  return r;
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
