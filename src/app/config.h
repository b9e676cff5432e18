// app/config.h: the configuration file "../config.json" and the test of one repository record.
#pragma once

#include "text/code_page.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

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

inline constexpr std::string_view VALID_BACKENDS[] = {"LOCAL", "S3", "SFTP", "REST", "RCLONE"};

// Reads and parses `file`: UTF-8 (a byte-order mark is allowed), or, when it is not UTF-8
// and `code_page` is given, text in that code page, which one INFO record says. Throws
// ConfigError when it is missing, unreadable or not JSON (or not text in `code_page`), or
// when its top level is not an object or lacks LOG_LEVEL.
Json load_config(const std::filesystem::path& file = CONFIG_FILE,
                 const std::optional<text::CodePage>& code_page = text::system_code_page());

// The top-level REPOSITORIES array. Throws ConfigError when it is missing or not an array of
// objects.
const Json& repositories(const Json& config);

// The member `key` of `record`: null when `record` is no object or lacks it (an absent key
// counts as null wherever the configuration or restic's records are read).
const Json& member(const Json& record, const char* key);

// Whether `repo` may be scheduled. An absent key counts as null.
bool validate_repo_config(const Json& repo);

// Why validate_repo_config() refuses `repo`, in a sentence for the administrator; nullopt when
// it accepts it.
std::optional<std::string> repo_config_problem(const Json& repo);

// The record's REPO_NAME as the log and the job line show it. Throws ConfigError naming the
// record's position when it has none.
std::string repo_name(const Json& repo, std::size_t index);

// A value shown in running text: a string as it is, anything else in mapping notation.
std::string display(const Json& value);

// The text member `key` of `repo`. Throws ConfigError naming the repository, the key and the
// expected type when it is absent or not a string.
const std::string& repo_text(const Json& repo, const char* key);

}  // namespace app
