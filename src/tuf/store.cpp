// tuf/store.cpp: the trusted metadata files, each replaced atomically.
#include "tuf/store.h"

#include "tuf/error.h"
#include "tuf/naming.h"

#include "files/long_path.h"
#include "files/temp_file.h"

#include <exception>
#include <fstream>
#include <sstream>

namespace tuf {

// Keeps each role's metadata in a file of its own under one directory, with path_of() giving
// load(), save() and remove() the same name for a role.
MetadataStore::MetadataStore(std::filesystem::path dir) : m_dir(std::move(dir)) {}

std::filesystem::path MetadataStore::path_of(const std::string& role) const {
  return m_dir / metadata_file_name(role);
}

std::optional<std::string> MetadataStore::load(const std::string& role) const {
  // Binary mode keeps the bytes exact, with no newline translation on Windows.
  std::ifstream in(files::long_path(path_of(role)), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return content.str();
}

void MetadataStore::save(const std::string& role, std::string_view bytes) const {
  try {
    files::write_file_atomically(path_of(role), bytes);
  } catch (const files::Error&) {
    // Callers catch tuf::Error alone; the file error stays nested inside as the cause.
    std::throw_with_nested(Error(path_of(role).string() + ": cannot store " + role));
  }
}

void MetadataStore::remove(const std::string& role) const {
  std::error_code error;
  // A file that is already absent sets no error, so removing twice is fine.
  std::filesystem::remove(files::long_path(path_of(role)), error);
  if (error) throw Error(path_of(role).string() + ": cannot remove: " + error.message());
}

}  // namespace tuf
