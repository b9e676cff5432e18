// tuf/strict_json.cpp: one SAX pass that builds the document and refuses repeated member
// names and deep nesting.
#include "tuf/strict_json.h"

#include "tuf/error.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace tuf {
namespace {

using Json = nlohmann::ordered_json;
constexpr std::size_t MAX_DEPTH = 64;

// Builds the document itself: ordered_json's own parser looks each new member name up
// linearly, which is quadratic for a targets file of many thousand entries. Repeated
// names are refused because the signed bytes and the document could then disagree.
class Builder : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return add(Json(nullptr)) != nullptr; }
  bool boolean(bool value) override { return add(Json(value)) != nullptr; }
  bool number_integer(number_integer_t value) override { return add(Json(value)) != nullptr; }
  bool number_unsigned(number_unsigned_t value) override {
    return add(Json(value)) != nullptr;
  }
  bool number_float(number_float_t value, const string_t&) override {
    return add(Json(value)) != nullptr;
  }
  bool string(string_t& value) override { return add(Json(std::move(value))) != nullptr; }
  bool binary(binary_t&) override {
    m_problem = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    if (!m_names.back().insert(name).second) {
      // The name is the server's text: shown only when it is short and plain.
      const bool plain = name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
                           return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
                         });
      m_problem = plain ? "repeated member name \"" + name + "\"" : "repeated member name";
      return false;
    }
    m_key = std::move(name);
    return true;
  }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& e) override {
    // The parser's own text quotes the bytes it read last: the server's bytes, which must
    // not reach the log. The place and a fixed reason say enough.
    const char* reason = e.id == 406 ? "number out of range" : "syntax error";
    m_problem = std::string(reason) + " at byte " +
                std::to_string(position > 0 ? position - 1 : 0);
    return false;
  }

  Json take() { return std::move(m_root); }
  const std::string& problem() const { return m_problem; }

 private:
  // Adds a value to the innermost container (or as the document) and returns it. Only
  // the innermost container grows, so pointers to the open containers stay valid.
  Json* add(Json value) {
    if (m_open.empty()) {
      m_root = std::move(value);
      return &m_root;
    }
    Json& parent = *m_open.back();
    if (parent.is_array()) {
      auto& items = parent.get_ref<Json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    auto& members = parent.get_ref<Json::object_t&>();
    members.Json::object_t::Container::emplace_back(std::move(m_key), std::move(value));
    return &members.back().second;
  }
  bool open(Json container) {
    if (m_open.size() >= MAX_DEPTH) {
      m_problem = "nesting deeper than " + std::to_string(MAX_DEPTH) + " levels";
      return false;
    }
    m_open.push_back(add(std::move(container)));
    m_names.emplace_back();
    return true;
  }
  bool close() {
    m_open.pop_back();
    m_names.pop_back();
    return true;
  }

  Json m_root;
  std::vector<Json*> m_open;
  std::vector<std::unordered_set<std::string>> m_names;
  std::string m_key;
  std::string m_problem;
};

}  // namespace

nlohmann::ordered_json parse_strict_json(std::string_view bytes, const std::string& what) {
  Builder builder;
  if (!Json::sax_parse(bytes.begin(), bytes.end(), &builder)) {
    throw Error(what + ": invalid JSON: " + builder.problem());
  }
  return builder.take();
}

}  // namespace tuf
