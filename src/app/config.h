// app/config.h: the configuration file "../config.json" and its list of repositories (each
// read through app/repo_record.h).
#pragma once

#include "text/code_page.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace app {

// The configuration document, objects in file order.
using Json = nlohmann::ordered_json;

// A configuration file that cannot be used; the message names the file, and the key, line and
// column at fault where there is one.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline const std::filesystem::path CONFIG_FILE = "../config.json";

// Reads and parses `file`: UTF-8 (a byte-order mark is allowed), or, when it is not UTF-8
// and `code_page` is given, text in that code page, which one INFO record says. Throws
// ConfigError when it is missing, unreadable or not JSON (or not text in `code_page`), or
// when its top level is not an object or lacks LOG_LEVEL.
Json load_config(const std::filesystem::path& file = CONFIG_FILE,
                 const std::optional<text::CodePage>& code_page = text::system_code_page());

// The top-level REPOSITORIES array, whose elements are read through RepoRecord. Throws
// ConfigError when it is missing or not an array of objects.
const Json& repositories(const Json& config);

// A value shown in running text: a string as it is, anything else in mapping notation.
std::string display(const Json& value);

}  // namespace app
