// app/config.cpp: loading the configuration and testing repository records.
#include "app/config.h"

#include "app/notation.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace app {
namespace {

const Json NULL_VALUE = nullptr;

// An absent key reads as null.
const Json& member(const Json& repo, const char* key) {
  auto it = repo.find(key);
  return it == repo.end() ? NULL_VALUE : *it;
}

const char* type_name(const Json& value) {
  return value.is_null() ? "null" : value.type_name();
}

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    int err = errno;
    if (!std::filesystem::exists(file))
      throw ConfigError("Konfigurationsdatei " + file.string() + " nicht gefunden");
    throw ConfigError("Konfigurationsdatei " + file.string() +
                      " kann nicht gelesen werden: " + std::strerror(err));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad())
    throw ConfigError("Konfigurationsdatei " + file.string() + " kann nicht gelesen werden");
  return text;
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

}  // namespace

Json load_config(const std::filesystem::path& file) {
  std::string text = read_file(file);
  std::string_view body = text;
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  Json config;
  try {
    config = Json::parse(body);
  } catch (const Json::parse_error& e) {
    // nlohmann counts the byte after the one at fault.
    auto [line, column] = position(body, e.byte > 0 ? e.byte - 1 : 0);
    std::string what = e.what();
    auto detail = what.find("syntax error");
    throw ConfigError("Konfigurationsdatei " + file.string() + ", Zeile " +
                      std::to_string(line) + ", Spalte " + std::to_string(column) +
                      ": kein gültiges JSON (" +
                      (detail == std::string::npos ? what : what.substr(detail)) + ")");
  }
  if (!config.is_object())
    throw ConfigError("Konfigurationsdatei " + file.string() +
                      ": die oberste Ebene ist kein JSON-Objekt, sondern " + type_name(config));
  if (!config.contains("LOG_LEVEL"))
    throw ConfigError("Konfigurationsdatei " + file.string() + ": der Schlüssel LOG_LEVEL fehlt");
  return config;
}

const Json& repositories(const Json& config) {
  auto it = config.find("REPOSITORIES");
  if (it == config.end())
    throw ConfigError("Konfigurationsdatei " + CONFIG_FILE.string() +
                      ": der Schlüssel REPOSITORIES fehlt");
  if (!it->is_array())
    throw ConfigError("Konfigurationsdatei " + CONFIG_FILE.string() +
                      ": REPOSITORIES muss ein Array sein, ist aber " + type_name(*it));
  for (std::size_t i = 0; i < it->size(); ++i)
    if (!(*it)[i].is_object())
      throw ConfigError("Konfigurationsdatei " + CONFIG_FILE.string() + ": REPOSITORIES[" +
                        std::to_string(i) + "] muss ein Objekt sein, ist aber " +
                        type_name((*it)[i]));
  return *it;
}

std::optional<std::string> repo_config_problem(const Json& repo) {
  for (const char* key : {"FILES_TO_BACKUP", "RESTIC_PASSWORD", "BACKUP_INTERVAL"})
    if (member(repo, key).is_null()) return std::string(key) + " fehlt oder ist null.";
  const Json& backend = member(repo, "REPO_BACKEND");
  bool known = backend.is_string() &&
               std::find(std::begin(VALID_BACKENDS), std::end(VALID_BACKENDS),
                         backend.get_ref<const std::string&>()) != std::end(VALID_BACKENDS);
  if (!known)
    return "REPO_BACKEND " + to_notation(backend) +
           " ist keiner von LOCAL, S3, SFTP, REST, RCLONE.";
  const auto& name = backend.get_ref<const std::string&>();
  auto required = name == "S3"     ? std::vector<const char*>{"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"}
                  : name == "REST" ? std::vector<const char*>{"REST_USER", "REST_PASSWORD"}
                                   : std::vector<const char*>{};
  for (const char* key : required)
    if (member(repo, key).is_null())
      return "REPO_BACKEND " + name + " braucht " + key + ", der fehlt oder null ist.";
  return std::nullopt;
}

bool validate_repo_config(const Json& repo) { return !repo_config_problem(repo); }

std::string display(const Json& value) {
  return value.is_string() ? value.get<std::string>() : to_notation(value);
}

std::string repo_name(const Json& repo, std::size_t index) {
  auto it = repo.find("REPO_NAME");
  if (it == repo.end())
    throw ConfigError("Konfigurationsdatei " + CONFIG_FILE.string() + ": REPOSITORIES[" +
                      std::to_string(index) + "] hat keinen REPO_NAME");
  return display(*it);
}

const std::string& repo_text(const Json& repo, const char* key) {
  auto it = repo.find(key);
  std::string name = repo.contains("REPO_NAME") ? display(repo["REPO_NAME"]) : "?";
  if (it == repo.end())
    throw ConfigError("Repo " + name + ": der Schlüssel " + key + " fehlt (erwartet: Text)");
  if (!it->is_string())
    throw ConfigError("Repo " + name + ": " + key + " muss Text sein, ist aber " +
                      type_name(*it));
  return it->get_ref<const std::string&>();
}

}  // namespace app
