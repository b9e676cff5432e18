// app/config.cpp: loading the configuration and finding its repositories.
#include "app/config.h"

#include "logging/logging.h"
#include "text/json_reader.h"
#include "text/notation.h"
#include "text/utf8.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

namespace app {
namespace {

// Deeper nesting is refused as the stream reader refuses it: a document is shown and
// copied recursively, and a file of some ten thousand brackets must not overflow the
// stack at start-up.
constexpr std::size_t MAX_DEPTH = text::MAX_JSON_DEPTH;

const char* type_name(const Json& value) {
  return value.is_null() ? "null" : value.type_name();
}

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    int err = errno;
    if (!std::filesystem::exists(file))
      throw ConfigError("Konfigurationsdatei " + shown_path(file) + " nicht gefunden");
    throw ConfigError("Konfigurationsdatei " + shown_path(file) +
                      " kann nicht gelesen werden: " + std::strerror(err));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad())
    throw ConfigError("Konfigurationsdatei " + shown_path(file) + " kann nicht gelesen werden");
  return text;
}

// The file's text as UTF-8, without a byte-order mark. Text that is not UTF-8 is read in
// `code_page`, the system's default encoding where that is not UTF-8; without one it stays
// as it is, and the parser names the place at fault.
std::string decoded_text(std::string bytes, const std::filesystem::path& file,
                         const std::optional<text::CodePage>& code_page) {
  constexpr std::string_view BOM = "\xEF\xBB\xBF";
  if (std::string_view(bytes).substr(0, BOM.size()) == BOM) return bytes.substr(BOM.size());
  if (!code_page || text::is_valid_utf8(bytes)) return bytes;
  std::string converted;
  try {
    converted = code_page->to_utf8(bytes);
  } catch (const std::exception&) {
    std::throw_with_nested(ConfigError("Konfigurationsdatei " + shown_path(file) +
                                       " ist weder UTF-8 noch Text in der Codepage " +
                                       std::to_string(code_page->number) + " des Systems"));
  }
  logging::service().info(
      "Konfigurationsdatei {} ist kein UTF-8 und wird in der Codepage {} des Systems gelesen.",
      shown_path(file), code_page->number);
  return converted;
}

// Line and column (both from 1) of the byte at `offset`.
std::pair<std::size_t, std::size_t> position(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  auto before = text.substr(0, offset);
  std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  auto last_nl = before.rfind('\n');
  std::size_t column = last_nl == std::string_view::npos ? offset + 1 : offset - last_nl;
  return {line, column};
}

// Where `text` first opens a container deeper than MAX_DEPTH levels, if it does. Strings
// are skipped, so brackets inside them do not count; the parser judges the rest.
std::optional<std::size_t> too_deep(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_DEPTH) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

// nlohmann's document builder, with the place of a failure kept and its text dropped.
class DocumentReader {
 public:
  using Dom = nlohmann::detail::json_sax_dom_parser<Json>;
  explicit DocumentReader(Json& into) : m_dom(into, false) {}

  bool null() { return m_dom.null(); }
  bool boolean(bool value) { return m_dom.boolean(value); }
  bool number_integer(Json::number_integer_t value) { return m_dom.number_integer(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return m_dom.number_unsigned(value); }
  bool number_float(Json::number_float_t value, const Json::string_t& text) {
    return m_dom.number_float(value, text);
  }
  bool string(Json::string_t& value) { return m_dom.string(value); }
  bool binary(Json::binary_t& value) { return m_dom.binary(value); }
  bool start_object(std::size_t size) { return m_dom.start_object(size); }
  bool key(Json::string_t& name) { return m_dom.key(name); }
  bool end_object() { return m_dom.end_object(); }
  bool start_array(std::size_t size) { return m_dom.start_array(size); }
  bool end_array() { return m_dom.end_array(); }
  template <typename Exception>
  bool parse_error(std::size_t offset, const std::string&, const Exception& error) {
    m_failed = true;
    m_offset = offset;
    m_out_of_range = error.id == 406;  // a number beyond the double range
    return false;
  }

  bool failed() const { return m_failed || m_dom.is_errored(); }
  std::size_t offset() const { return m_offset; }
  bool out_of_range() const { return m_out_of_range; }

 private:
  Dom m_dom;
  bool m_failed = false;
  bool m_out_of_range = false;
  std::size_t m_offset = 0;
};

bool is_password(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

bool holds_password(const Json& config) {
  if (auto mail = config.find("MAIL"); mail != config.end() && mail->is_object() &&
                                       is_password(*mail, "PASSWORD"))
    return true;
  auto repos = config.find("REPOSITORIES");
  if (repos == config.end() || !repos->is_array()) return false;
  for (const Json& repo : *repos) {
    if (!repo.is_object()) continue;
    for (const char* key : {"RESTIC_PASSWORD", "REST_PASSWORD", "AWS_SECRET_ACCESS_KEY"})
      if (is_password(repo, key)) return true;
  }
  return false;
}

}  // namespace

Json load_config(const std::filesystem::path& file,
                 const std::optional<text::CodePage>& code_page) {
  const std::string text = decoded_text(read_file(file), file, code_page);
  std::string_view body = text;
  // The message is made of the place and a fixed reason only: the parser's own text quotes
  // what it read last, which may be a password.
  auto fail = [&](std::size_t offset, const std::string& reason) {
    auto [line, column] = position(body, offset);
    return ConfigError("Konfigurationsdatei " + shown_path(file) + ", Zeile " +
                       std::to_string(line) + ", Spalte " + std::to_string(column) + ": " +
                       reason);
  };
  if (auto deep = too_deep(body))
    throw fail(*deep, "zu tief verschachtelt (höchstens " + std::to_string(MAX_DEPTH) +
                          " Ebenen)");
  Json config;
  DocumentReader reader(config);
  if (!Json::sax_parse(body, &reader) || reader.failed()) {
    // The parser counts the byte after the one at fault.
    std::size_t offset = reader.offset() > 0 ? reader.offset() - 1 : 0;
    throw fail(offset, reader.out_of_range() ? "Zahl außerhalb des darstellbaren Bereichs"
                                             : "kein gültiges JSON");
  }
  if (!config.is_object())
    throw ConfigError("Konfigurationsdatei " + shown_path(file) +
                      ": die oberste Ebene ist kein JSON-Objekt, sondern " + type_name(config));
  if (!config.contains("LOG_LEVEL"))
    throw ConfigError("Konfigurationsdatei " + shown_path(file) +
                      ": der Schlüssel LOG_LEVEL fehlt");
  return config;
}

Records configured_records(const Json& config) {
  const Json& repos = repositories(config);
  Records records;
  records.reserve(repos.size());
  for (std::size_t i = 0; i < repos.size(); ++i) {
    const RepoRecord repo(repos[i]);
    records.push_back({i, repo, repo_config_problem(repo)});
  }
  return records;
}

const Json& repositories(const Json& config) {
  auto it = config.find("REPOSITORIES");
  if (it == config.end())
    throw ConfigError("Konfigurationsdatei " + shown_path(CONFIG_FILE) +
                      ": der Schlüssel REPOSITORIES fehlt");
  if (!it->is_array())
    throw ConfigError("Konfigurationsdatei " + shown_path(CONFIG_FILE) +
                      ": REPOSITORIES muss ein Array sein, ist aber " + type_name(*it));
  for (std::size_t i = 0; i < it->size(); ++i)
    if (!(*it)[i].is_object())
      throw ConfigError("Konfigurationsdatei " + shown_path(CONFIG_FILE) + ": REPOSITORIES[" +
                        std::to_string(i) + "] muss ein Objekt sein, ist aber " +
                        type_name((*it)[i]));
  return *it;
}

std::string shown_path(const std::filesystem::path& file) {
  std::error_code failed;
  auto absolute = std::filesystem::absolute(file, failed);
  return failed ? file.string() : absolute.lexically_normal().string();
}

std::optional<std::string> log_level_problem(const Json& config) {
  const Json& level = config.at("LOG_LEVEL");
  if (level == "DEBUG" || level == "INFO" || level == "ERROR") return std::nullopt;
  return "LOG_LEVEL " + text::to_notation(level) + " ist keiner der Werte \"DEBUG\", \"INFO\" "
         "und \"ERROR\" (Groß- und Kleinschreibung zählt): das Log bleibt auf der "
         "Standardfehlerausgabe mit der Stufe DEBUG, " + shown_path(LOG_FILE) +
         " wird nicht geschrieben.";
}

std::optional<std::string> exposure_problem(const Json& config, const std::filesystem::path& file,
                                            OthersMay others, Platform platform) {
  if (!(others.read || others.write || others.execute) || !holds_password(config))
    return std::nullopt;
  // What others may do with it; a file they may only run was still not kept private.
  const std::string may = others.read && others.write ? "lesbar und schreibbar"
                          : others.read               ? "lesbar"
                          : others.write              ? "schreibbar"
                                                      : "ausführbar";
  const std::string shown = shown_path(file);
  // The groups by their SIDs: their names differ with the system's language.
  const std::string remedy = platform == Platform::windows
                                 ? "icacls \"" + shown +
                                       "\" /inheritance:r /grant:r *S-1-5-32-544:F *S-1-5-18:F"
                                 : "chmod 600 " + shown;
  return "Konfigurationsdatei " + shown + " enthält Passwörter und ist für andere Benutzer " +
         may + "; nur der Dienst sollte sie lesen können: " + remedy;
}

std::string display(const Json& value) {
  return value.is_string() ? value.get<std::string>() : text::to_notation(value);
}

}  // namespace app
