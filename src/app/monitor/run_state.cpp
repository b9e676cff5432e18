// app/monitor/run_state.cpp: the state file's JSON and its atomic replacement.
#include "app/monitor/run_state.h"

#include "files/temp_file.h"
#include "logging/logging.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace app {
namespace {

using Json = nlohmann::ordered_json;

// Times are whole seconds since 1970 (UTC).
Json seconds(TimePoint at) { return unix_seconds(at); }

TimePoint time_of(const Json& value) {
  if (!value.is_number_integer()) throw std::runtime_error("eine Zeit ist keine ganze Zahl");
  return from_unix_seconds(value.get<long long>());
}

std::optional<TimePoint> optional_time(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return std::nullopt;
  return time_of(*it);
}

// A list of names; the members that an older version did not write are empty.
std::vector<std::string> optional_names(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return {};
  return it->get<std::vector<std::string>>();
}

struct Parsed {
  std::map<RepoKey, RepoState> states;
  std::map<std::pair<std::string, std::string>, RepoState> old;
  std::map<RepoKey, Json> raw;
  std::map<std::pair<std::string, std::string>, Json> old_raw;
  Json top;
};

Parsed parse(const std::string& text) {
  Json document = Json::parse(text);
  Parsed parsed;
  for (const Json& entry : document.at("repositories")) {
    RepoState state;
    state.watched_since = time_of(entry.at("watched_since"));
    state.last_success = optional_time(entry, "last_success");
    state.failure_streak = entry.at("failure_streak").get<int>();
    state.failure_mail = optional_time(entry, "failure_mail");
    state.overdue_mail = optional_time(entry, "overdue_mail");
    if (auto streak = entry.find("incomplete_streak"); streak != entry.end())
      state.incomplete_streak = streak->get<int>();
    state.incomplete_mail = optional_time(entry, "incomplete_mail");
    state.incomplete_missing = optional_names(entry, "incomplete_missing");
    state.incomplete_unreadable = optional_names(entry, "incomplete_unreadable");
    std::string url = entry.at("REPO_URL").get<std::string>();
    std::string name = entry.at("REPO_NAME").get<std::string>();
    if (entry.contains("index")) {
      const RepoKey key{entry.at("index").get<std::size_t>(), std::move(url), std::move(name),
                        entry.at("FILES_TO_BACKUP").get<std::string>()};
      parsed.states[key] = state;
      parsed.raw[key] = entry;
    } else {
      const std::pair<std::string, std::string> key{std::move(url), std::move(name)};
      parsed.old[key] = state;
      parsed.old_raw[key] = entry;
    }
  }
  document.erase("repositories");
  parsed.top = std::move(document);
  return parsed;
}

Json optional_seconds(const std::optional<TimePoint>& at) {
  return at ? seconds(*at) : Json(nullptr);
}

}  // namespace

StateFile::StateFile() = default;

StateFile::StateFile(std::filesystem::path file) : m_file(std::move(file)) {
  std::error_code missing;
  if (!std::filesystem::exists(*m_file, missing)) return;
  try {
    std::ifstream in(*m_file, std::ios::binary);
    if (!in) throw std::runtime_error("die Datei kann nicht geöffnet werden");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The parser's own message is left out: it quotes what it read.
    try {
      Parsed parsed = parse(text);
      m_states = std::move(parsed.states);
      m_old = std::move(parsed.old);
      m_raw = std::move(parsed.raw);
      m_old_raw = std::move(parsed.old_raw);
      m_top = std::move(parsed.top);
    } catch (const nlohmann::json::exception&) {
      throw std::runtime_error("kein gültiger Zustand (JSON)");
    }
  } catch (const std::exception& error) {
    m_states.clear();
    m_old.clear();
    m_raw.clear();
    m_old_raw.clear();
    m_top = Json::object();
    logging::service().error(
        "Zustandsdatei {} ist nicht lesbar ({}); der Dienst beginnt mit leerem Zustand.",
        m_file->string(), error.what());
  }
}

void StateFile::adopt(const RepoKey& key, bool unique, TimePoint now) {
  if (m_states.contains(key)) return;
  auto old = m_old.find({key.url, key.name});
  if (unique && old != m_old.end()) {
    m_states[key] = old->second;
    if (auto raw = m_old_raw.find(old->first); raw != m_old_raw.end()) {
      m_raw[key] = std::move(raw->second);
      m_old_raw.erase(raw);
    }
    m_old.erase(old);
    write();
    return;
  }
  get(key, now);
}

RepoState StateFile::get(const RepoKey& key, TimePoint now) {
  auto found = m_states.find(key);
  if (found != m_states.end()) return found->second;
  RepoState state;
  state.watched_since = now;
  m_states[key] = state;
  write();
  return state;
}

void StateFile::put(const RepoKey& key, const RepoState& state) {
  m_states[key] = state;
  write();
}

void StateFile::write() {
  if (!m_file) return;
  Json entries = Json::array();
  // The members this code knows, written over the entry as the file had it (its other
  // members stay where they were).
  const auto entry = [](const Json* raw, const std::string& url, const std::string& name,
                        const RepoState& state) {
    Json out = raw ? *raw : Json::object();
    out["REPO_URL"] = url;
    out["REPO_NAME"] = name;
    out["watched_since"] = seconds(state.watched_since);
    out["last_success"] = optional_seconds(state.last_success);
    out["failure_streak"] = state.failure_streak;
    out["failure_mail"] = optional_seconds(state.failure_mail);
    out["overdue_mail"] = optional_seconds(state.overdue_mail);
    out["incomplete_streak"] = state.incomplete_streak;
    out["incomplete_mail"] = optional_seconds(state.incomplete_mail);
    out["incomplete_missing"] = state.incomplete_missing;
    out["incomplete_unreadable"] = state.incomplete_unreadable;
    return out;
  };
  const auto raw_of = [](const auto& raws, const auto& key) -> const Json* {
    auto found = raws.find(key);
    return found == raws.end() ? nullptr : &found->second;
  };
  for (const auto& [key, state] : m_states) {
    Json record = entry(raw_of(m_raw, key), key.url, key.name, state);
    record["index"] = key.index;
    record["FILES_TO_BACKUP"] = key.files;
    entries.push_back(std::move(record));
  }
  for (const auto& [key, state] : m_old)
    entries.push_back(entry(raw_of(m_old_raw, key), key.first, key.second, state));
  Json document = {{"repositories", entries}};
  for (const auto& [name, value] : m_top.items()) document[name] = value;
  try {
    files::write_file_atomically(*m_file, document.dump(2) + "\n");
  } catch (const std::exception&) {
    logging::error_with_trace(
        logging::service(),
        "Zustandsdatei " + m_file->string() + " kann nicht geschrieben werden",
        std::current_exception());
  }
}

}  // namespace app
