// text/json_notation.cpp: the two outputs of the JSON reader: mapping notation appended on
// the way, and a document.
#include "text/json_notation.h"

#include "text/json_reader.h"
#include "text/notation.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>

namespace text {
namespace {

using Json = JsonNotation::Json;

// A number literal's double: past the range it is infinite, below it zero or denormal.
double to_double(std::string_view literal) {
  double value = 0;
  auto parsed = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (parsed.ec == std::errc::result_out_of_range)
    value = std::strtod(std::string(literal).c_str(), nullptr);
  return value;
}

// The document: a repeated key keeps its first place with its last value, a number past the
// double range is infinite, a whole number past 64 bits becomes a double.
class DocumentOutput {
 public:
  struct Frame {
    Json* container = nullptr;
    Json* slot = nullptr;  // where the next value of an object (or the top level) goes
  };

  Frame begin_object(Frame& parent) {
    Json& into = place(parent);
    into = Json::object();
    return {&into, nullptr};
  }
  Frame begin_array(Frame& parent) {
    Json& into = place(parent);
    into = Json::array();
    return {&into, nullptr};
  }
  void end_object(Frame&) {}
  void end_array(Frame&) {}
  void separator(Frame&) {}
  void key(Frame& frame, std::string_view key, bool, int) {
    frame.slot = &(*frame.container)[std::string(key)];  // a repeated key: first place
  }
  void end_member(Frame&) {}
  void string(Frame& parent, std::string_view text) { place(parent) = std::string(text); }
  void boolean(Frame& parent, bool value) { place(parent) = value; }
  void null(Frame& parent) { place(parent) = nullptr; }
  void number(Frame& parent, std::string_view literal, bool whole) {
    const char* first = literal.data();
    const char* last = first + literal.size();
    Json& into = place(parent);
    std::int64_t negative = 0;
    std::uint64_t positive = 0;
    bool minus = literal.front() == '-';
    if (whole && minus && std::from_chars(first, last, negative).ec == std::errc())
      into = negative;
    else if (whole && !minus && std::from_chars(first, last, positive).ec == std::errc())
      into = positive;
    else
      into = to_double(literal);
  }

 private:
  static Json& place(Frame& parent) {
    if (parent.slot) return *parent.slot;  // the top level, or an object's member
    parent.container->push_back(Json());
    return parent.container->back();
  }
};

}  // namespace

// Mapping notation written as the text is read, with what the echo needs of the top-level
// message_type and of repeated keys.
class JsonNotation::NotationOutput {
 public:
  struct Frame {
    std::size_t first_key = 0;    // this object's keys in JsonNotation::m_keys
    bool in_type = false;         // at the value of the top-level message_type
    std::size_t type_start = 0;   // ... whose notation starts here in `out`
  };

  NotationOutput(JsonNotation& self, std::string& out, std::string& type, Result& result)
      : m_self(self), m_out(out), m_type(type), m_result(result) {}

  Frame begin_object(Frame&) {
    m_out += '{';
    return {m_key_count};
  }
  Frame begin_array(Frame&) {
    m_out += '[';
    return {};
  }
  void end_object(Frame& frame) {
    m_key_count = frame.first_key;
    m_out += '}';
  }
  void end_array(Frame&) { m_out += ']'; }
  void separator(Frame&) { m_out += ", "; }

  void key(Frame& frame, std::string_view key, bool lasting, int depth) {
    remember_key(key, lasting, frame.first_key);
    append_quoted(m_out, key);
    m_out += ": ";
    if (depth == 1 && key == "message_type") {
      frame.in_type = true;
      frame.type_start = m_out.size();
    }
  }

  void end_member(Frame& frame) {
    if (!frame.in_type) return;
    frame.in_type = false;
    m_result.has_type = true;
    m_type.assign(m_out, frame.type_start);
  }

  void string(Frame& parent, std::string_view text) {
    if (parent.in_type) {
      parent.in_type = false;
      m_type.assign(text);  // the echo shows this text without its quotes
      m_result.has_type = m_result.type_is_text = true;
    }
    append_quoted(m_out, text);
  }
  void boolean(Frame&, bool value) { m_out += value ? "True" : "False"; }
  void null(Frame&) { m_out += "None"; }
  void number(Frame&, std::string_view literal, bool whole) {
    if (whole) {
      m_out += literal == "-0" ? std::string_view("0") : literal;  // all the digits, however many
      return;
    }
    append_float(m_out, to_double(literal));
  }

 private:
  JsonNotation& m_self;
  std::string& m_out;
  std::string& m_type;
  Result& m_result;
  std::size_t m_key_count = 0;  // keys of the open objects in m_self.m_keys

  // Keys view the input; a key with escapes (decoded in the scratch buffer) is kept aside.
  void remember_key(std::string_view key, bool lasting, std::size_t first_key) {
    auto& keys = m_self.m_keys;
    for (std::size_t k = first_key; k < m_key_count; ++k)
      if (keys[k].size() == key.size() && keys[k] == key) m_result.repeated_key = true;
    if (!lasting) key = m_self.m_escaped_keys.emplace_back(key);
    if (m_key_count == keys.size()) keys.emplace_back();
    keys[m_key_count++] = key;
  }
};

std::optional<JsonNotation::Json> JsonNotation::document(std::string_view text) {
  Json doc;
  DocumentOutput output;
  DocumentOutput::Frame top{nullptr, &doc};
  if (!JsonReader<DocumentOutput>(text, output, m_scratch).read(top)) return std::nullopt;
  return doc;
}

JsonNotation::Result JsonNotation::convert(std::string_view text, std::string& out,
                                           std::string& type) {
  out.clear();
  m_escaped_keys.clear();
  Result result;
  NotationOutput output(*this, out, type, result);
  NotationOutput::Frame top;
  JsonReader<NotationOutput> reader(text, output, m_scratch);
  std::size_t first = text.find_first_not_of(" \t\n\r");
  result.top_is_object = first != std::string_view::npos && text[first] == '{';
  result.valid = reader.read(top);
  return result;
}

}  // namespace text
