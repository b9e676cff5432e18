// app/config.h: the configuration file "../config.json" and its list of repositories (each
// read through app/repo_record.h).
#pragma once

#include "app/repo_record.h"
#include "app/settings.h"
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
// The log file, beside the configuration, used when LOG_LEVEL names a level.
inline const std::filesystem::path LOG_FILE = "../backup.log";

// Reads and parses `file`: UTF-8 (a byte-order mark is allowed), or, when it is not UTF-8
// and `code_page` is given, text in that code page, which one INFO record says. Throws
// ConfigError when it is missing, unreadable or not JSON (or not text in `code_page`), or
// when its top level is not an object or lacks LOG_LEVEL.
Json load_config(const std::filesystem::path& file = CONFIG_FILE,
                 const std::optional<text::CodePage>& code_page = text::system_code_page());

// The top-level REPOSITORIES array, whose elements are read through RepoRecord. Throws
// ConfigError when it is missing or not an array of objects.
const Json& repositories(const Json& config);

// The records of REPOSITORIES, each checked once (see Records). Throws ConfigError as
// repositories() does. `config` must outlive the list.
Records configured_records(const Json& config);
Records configured_records(Json&&) = delete;

// `file` as messages name it: absolute and without "." or ".." ("../config.json" started
// from /srv/quillhold/work is /srv/quillhold/config.json). `file` itself when the working
// directory cannot be read.
std::string shown_path(const std::filesystem::path& file);

// The ERROR record for a LOG_LEVEL that is none of "DEBUG", "INFO" and "ERROR" (null
// included): it names the value and the accepted ones. nullopt for an accepted value.
std::optional<std::string> log_level_problem(const Json& config);

// What users other than the owner (and group) may do with the configuration file.
struct OthersMay {
  bool read = false, write = false, execute = false;
};

// The ERROR record for a configuration `file` that others may read, write or run while it
// holds a password (RESTIC_PASSWORD, REST_PASSWORD or AWS_SECRET_ACCESS_KEY of a repository,
// or the mail PASSWORD, as non-empty text): it names the file, what others may do with it
// ("lesbar", "schreibbar", both, or "ausführbar" when that is all), and the command that
// protects it on `platform` (chmod 600; on Windows icacls, leaving access to Administrators
// and SYSTEM). nullopt when others may do none of it or the file holds no password.
std::optional<std::string> exposure_problem(const Json& config, const std::filesystem::path& file,
                                            OthersMay others, Platform platform);

// A value shown in running text: a string as it is, anything else in mapping notation.
std::string display(const Json& value);

}  // namespace app
