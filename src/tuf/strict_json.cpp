// tuf/strict_json.cpp: a SAX pass that refuses repeated member names and deep nesting.
#include "tuf/strict_json.h"

#include "tuf/error.h"

#include <set>
#include <vector>

namespace tuf {
namespace {

constexpr std::size_t MAX_DEPTH = 64;

// Walks the text once before the document is built. A repeated member name is refused
// because the signed bytes and the parsed document could then disagree about its value.
class Checker : public nlohmann::json_sax<nlohmann::ordered_json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return push(true); }
  bool end_object() override { return pop(); }
  bool start_array(std::size_t) override { return push(false); }
  bool end_array() override { return pop(); }
  bool key(string_t& name) override {
    if (!m_levels.back().names.insert(name).second) {
      m_problem = "repeated member name \"" + name + "\"";
      return false;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& e) override {
    m_problem = e.what();
    return false;
  }
  const std::string& problem() const { return m_problem; }

 private:
  struct Level {
    bool object;
    std::set<std::string> names;
  };
  bool push(bool object) {
    if (m_levels.size() >= MAX_DEPTH) {
      m_problem = "nesting deeper than " + std::to_string(MAX_DEPTH) + " levels";
      return false;
    }
    m_levels.push_back({object, {}});
    return true;
  }
  bool pop() {
    m_levels.pop_back();
    return true;
  }
  std::vector<Level> m_levels;
  std::string m_problem;
};

}  // namespace

nlohmann::ordered_json parse_strict_json(std::string_view bytes, const std::string& what) {
  Checker checker;
  if (!nlohmann::ordered_json::sax_parse(bytes.begin(), bytes.end(), &checker)) {
    throw Error(what + ": invalid JSON: " + checker.problem());
  }
  try {
    return nlohmann::ordered_json::parse(bytes.begin(), bytes.end());
  } catch (const nlohmann::json::exception& e) {
    throw Error(what + ": invalid JSON: " + e.what());
  }
}

}  // namespace tuf
