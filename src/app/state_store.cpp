// app/state_store.cpp: the state file read once and replaced atomically after each change.
#include "app/state_store.h"

#include "app/config.h"
#include "app/redact.h"
#include "files/temp_file.h"
#include "logging/logging.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace app {

// Keeps a JSON document in memory and mirrors it to a file, with one entry per record, matched on
// its position and three texts. The key and entry functions work on whatever document they are
// given and take no lock; StateStore guards its own document and lends change() callbacks a
// working copy under its lock.
RepoKey state_key(std::size_t index, const RepoRecord& repo) {
  const Json& record = repo.document();
  RepoKey key;
  key.index = index;
  key.name = repo.name();
  if (record.contains("REPO_URL")) key.url = redact(display(record["REPO_URL"]), repo);
  if (record.contains("FILES_TO_BACKUP")) key.files = display(record["FILES_TO_BACKUP"]);
  return key;
}

Json* find_entry(Json& document, const RepoKey& key) {
  auto entries = document.find("repositories");
  if (entries == document.end() || !entries->is_array()) return nullptr;
  for (Json& entry : *entries) {
    if (!entry.is_object()) continue;
    const auto index = entry.find("index");
    // The type is tested before get(), so an entry whose index is missing, negative, fractional or
    // text is passed over instead of being converted.
    if (index == entry.end() || !index->is_number_unsigned() ||
        index->get<std::size_t>() != key.index)
      continue;
    // A missing member reads as null and never equals the key's text. All parts must match, so a
    // record moved from index 0 to 1 does not find its earlier entry.
    if (entry.value("REPO_URL", Json()) == key.url && entry.value("REPO_NAME", Json()) == key.name &&
        entry.value("FILES_TO_BACKUP", Json()) == key.files)
      return &entry;
  }
  return nullptr;
}

Json& entry_of(Json& document, const RepoKey& key) {
  if (Json* found = find_entry(document, key)) return *found;
  // A "repositories" member that is not an array is replaced by an empty one, since push_back
  // needs an array.
  if (!document.contains("repositories") || !document["repositories"].is_array())
    document["repositories"] = Json::array();
  document["repositories"].push_back(Json{{"REPO_URL", key.url},
                                          {"REPO_NAME", key.name},
                                          {"index", key.index},
                                          {"FILES_TO_BACKUP", key.files}});
  // The reference points into the array's own storage, so appending another entry can invalidate
  // it.
  return document["repositories"].back();
}

StateStore::StateStore(std::filesystem::path file)
    : m_file(std::move(file)), m_document(Json::object()) {
  std::error_code missing;
  if (!std::filesystem::exists(m_file, missing)) return;
  try {
    std::ifstream in(m_file, std::ios::binary);
    if (!in) throw std::runtime_error("die Datei kann nicht geöffnet werden");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The parser's own message is left out: it quotes what it read.
    Json document;
    try {
      document = Json::parse(text);
    } catch (const nlohmann::json::exception&) {
      throw std::runtime_error("kein gültiger Zustand (JSON)");
    }
    if (!document.is_object()) throw std::runtime_error("kein gültiger Zustand (JSON)");
    // Taken over only after parsing and the object check have passed, so on failure the document
    // stays the empty object set in the initialiser.
    m_document = std::move(document);
  } catch (const std::exception& error) {
    logging::service().error(
        "Zustandsdatei {} ist nicht lesbar ({}); der Dienst beginnt mit leerem Zustand.",
        m_file.string(), error.what());
  }
}

Json StateStore::document() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_document;
}

void StateStore::change(const std::function<void(Json& document)>& change) {
  std::lock_guard<std::mutex> guard(m_lock);
  // The callback edits a copy: if it throws halfway, m_document still holds the previous state and
  // the file is not touched.
  Json changed = m_document;
  change(changed);
  // Memory is updated before the write, so after a failed write the next change() writes the whole
  // document again, this change included.
  m_document = std::move(changed);
  try {
    // dump() stands inside the try as well because it throws on text that is not valid UTF-8.
    files::write_file_atomically(m_file, m_document.dump(2) + "\n");
  } catch (const std::exception&) {
    logging::error_with_trace(logging::service(),
                              "Zustandsdatei " + m_file.string() + " kann nicht geschrieben werden",
                              std::current_exception());
  }
}

}  // namespace app
