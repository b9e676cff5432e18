// tuf/store.cpp: atomic replacement of trusted metadata files.
#include "tuf/store.h"

#include "tuf/error.h"
#include "tuf/naming.h"

#include "tuf/files.h"

#include <fstream>
#include <sstream>

namespace tuf {

void write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  // A short name of its own: the file's name plus a suffix would pass the 255 bytes a name
  // may have for the longest role names.
  files::TempFile temp(path.parent_path(), ".tmp-");
  temp.write(bytes);
  temp.finish();
  if (!files::replace(temp.path(), path))
    throw Error(path.string() + ": cannot replace: the temporary file is on another volume");
  temp.release();
  files::sync_directory(path.parent_path());
}

MetadataStore::MetadataStore(std::filesystem::path dir) : m_dir(std::move(dir)) {}

std::filesystem::path MetadataStore::path_of(const std::string& role) const {
  return m_dir / metadata_file_name(role);
}

std::optional<std::string> MetadataStore::load(const std::string& role) const {
  std::ifstream in(files::long_path(path_of(role)), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return content.str();
}

void MetadataStore::save(const std::string& role, std::string_view bytes) const {
  write_file_atomically(path_of(role), bytes);
}

void MetadataStore::remove(const std::string& role) const {
  std::error_code error;
  std::filesystem::remove(files::long_path(path_of(role)), error);
  if (error) throw Error(path_of(role).string() + ": cannot remove: " + error.message());
}

}  // namespace tuf
