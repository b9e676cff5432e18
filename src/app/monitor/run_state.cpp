// app/monitor/run_state.cpp: the health's members of the state file's entries.
#include "app/monitor/run_state.h"

#include "logging/logging.h"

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
  std::map<std::pair<std::string, std::string>, Json> old_raw;
};

// The health's entries of `document`. An entry without "watched_since" was written by another
// part of the service only: the health has not watched that record yet.
Parsed parse(const Json& document) {
  Parsed parsed;
  auto entries = document.find("repositories");
  if (entries == document.end()) return parsed;
  for (const Json& entry : entries->get_ref<const Json::array_t&>()) {
    if (!entry.contains("watched_since")) continue;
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
    } else {
      const std::pair<std::string, std::string> key{std::move(url), std::move(name)};
      parsed.old[key] = state;
      parsed.old_raw[key] = entry;
    }
  }
  return parsed;
}

Json optional_seconds(const std::optional<TimePoint>& at) {
  return at ? seconds(*at) : Json(nullptr);
}

}  // namespace

StateFile::StateFile() = default;

StateFile::StateFile(std::filesystem::path file)
    : StateFile(std::make_shared<StateStore>(std::move(file))) {}

StateFile::StateFile(std::shared_ptr<StateStore> store) : m_store(std::move(store)) {
  try {
    Parsed parsed = parse(m_store->document());
    m_states = std::move(parsed.states);
    m_old = std::move(parsed.old);
    m_old_raw = std::move(parsed.old_raw);
  } catch (const std::exception& error) {
    // The parser's own message is left out: it quotes what it read.
    const bool json = dynamic_cast<const nlohmann::json::exception*>(&error) != nullptr;
    logging::service().error(
        "Zustandsdatei {} ist nicht lesbar ({}); der Dienst beginnt mit leerem Zustand.",
        m_store->file().string(), json ? "kein gültiger Zustand (JSON)" : error.what());
  }
}

void StateFile::adopt(const RepoKey& key, bool unique, TimePoint now) {
  if (m_states.contains(key)) return;
  auto old = m_old.find({key.url, key.name});
  if (unique && old != m_old.end()) {
    m_states[key] = old->second;
    if (auto raw = m_old_raw.find(old->first); raw != m_old_raw.end()) {
      m_adopted_raw[key] = std::move(raw->second);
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
  if (!m_store) return;
  // The members this code knows, written over the entry as the store has it now (its other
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
  m_store->change([&](Json& document) {
    // Entries with a position: those of this code's records get its members; the others (of
    // records it does not watch, or another part's only) stay as they are. Entries without a
    // position are the older file's, written from what is left of them.
    Json out = {{"repositories", Json::array()}};
    if (auto previous = document.find("repositories");
        previous != document.end() && previous->is_array())
      for (const Json& kept : *previous)
        if (kept.is_object() && kept.contains("index")) out["repositories"].push_back(kept);
    for (const auto& [key, state] : m_states) {
      Json* existing = find_entry(out, key);
      const Json* raw = existing;
      if (auto adopted = m_adopted_raw.find(key); !raw && adopted != m_adopted_raw.end())
        raw = &adopted->second;
      Json record = entry(raw, key.url, key.name, state);
      record["index"] = key.index;
      record["FILES_TO_BACKUP"] = key.files;
      if (existing)
        *existing = std::move(record);
      else
        out["repositories"].push_back(std::move(record));
    }
    for (const auto& [key, state] : m_old) {
      auto raw = m_old_raw.find(key);
      out["repositories"].push_back(
          entry(raw == m_old_raw.end() ? nullptr : &raw->second, key.first, key.second, state));
    }
    document["repositories"] = std::move(out["repositories"]);
  });
  m_adopted_raw.clear();
}

}  // namespace app
