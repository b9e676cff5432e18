// update/unpack.cpp: libarchive extraction with every entry checked before it is written.
#include "update/unpack.h"

#include "files/long_path.h"
#include "files/utf8.h"
#include "tuf/hashing.h"
#include "update/entry_name.h"
#include "update/error.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace update {
namespace {

// Entry names are UTF-8; the system's path type takes them as such on every system.
using files::utf8_path;

// The path where an entry goes, in the system's native characters (bytes on POSIX, UTF-16
// on Windows): the overload that fits path::value_type is taken.
[[maybe_unused]] void set_pathname(archive_entry* entry, const char* path) {
  archive_entry_set_pathname(entry, path);
}
[[maybe_unused]] void set_pathname(archive_entry* entry, const wchar_t* path) {
  archive_entry_copy_pathname_w(entry, path);
}
[[maybe_unused]] int open_file(archive* in, const char* path) {
  return archive_read_open_filename(in, path, 1 << 16);
}
[[maybe_unused]] int open_file(archive* in, const wchar_t* path) {
  return archive_read_open_filename_w(in, path, 1 << 16);
}
[[maybe_unused]] void set_hardlink(archive_entry* entry, const char* path) {
  archive_entry_set_hardlink(entry, path);
}
[[maybe_unused]] void set_hardlink(archive_entry* entry, const wchar_t* path) {
  archive_entry_copy_hardlink_w(entry, path);
}


struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

// Why `entry` may not be unpacked here, or "" when it may: the rules shared with the
// release tool, for the way this system reads the names.
std::string refusal(archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  if (name == nullptr || *name == '\0') return "entry without a name";
  const char* hardlink = archive_entry_hardlink(entry);
  const char* symlink = archive_entry_symlink(entry);
  EntryType type = EntryType::OTHER;
  if (hardlink != nullptr) {
    type = EntryType::HARDLINK;
  } else {
    switch (archive_entry_filetype(entry)) {
      case AE_IFREG: type = EntryType::FILE; break;
      case AE_IFDIR: type = EntryType::DIRECTORY; break;
      case AE_IFLNK: type = EntryType::SYMLINK; break;
      default: break;
    }
  }
  const char* link = hardlink != nullptr ? hardlink : symlink;
  return entry_refusal(type, name, link != nullptr ? link : "", system_path_flavour());
}

void check(int status, archive* a, const std::string& what) {
  if (status < ARCHIVE_WARN) {
    const char* text = archive_error_string(a);
    throw Error(what + ": " + (text ? text : "libarchive error " + std::to_string(status)));
  }
}

// A failed write of an entry's data: libarchive's message with the system's reason, which
// its "Write failed" leaves out.
[[noreturn]] void write_failed(archive* out, const std::string& what) {
  const char* text = archive_error_string(out);
  std::string reason = text ? text : "write failed";
  if (const int code = archive_errno(out); code > 0)
    reason += ": " + std::generic_category().message(code);
  throw Error(what + ": cannot be unpacked: " + reason);
}

// A regular file as the archive streamed it: its length and the SHA-256 of its bytes.
struct Content {
  std::string entry;  // the entry's name, for messages
  std::uint64_t size = 0;
  std::string sha256;
};

// Copies the entry's data and returns what was streamed. libarchive reports a failed or
// short write (a full disk) only as a warning and would pad the file to its declared length
// with zeros when the entry ends: here the first one fails the entry.
Content copy_data(archive* in, archive* out, const std::string& entry, const std::string& what) {
  static const std::string ZEROS(1 << 16, '\0');
  tuf::Hasher sha256("sha256");
  std::uint64_t end = 0;
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    int status = archive_read_data_block(in, &block, &size, &offset);
    if (status == ARCHIVE_EOF) break;
    check(status, in, what);
    // A hole that a sparse entry skips reads back as zeros.
    while (static_cast<std::uint64_t>(offset) > end) {
      const auto gap = std::min<std::uint64_t>(static_cast<std::uint64_t>(offset) - end,
                                               ZEROS.size());
      sha256.update(std::string_view(ZEROS.data(), gap));
      end += gap;
    }
    sha256.update(std::string_view(static_cast<const char*>(block), size));
    end = static_cast<std::uint64_t>(offset) + size;
    if (archive_write_data_block(out, block, size, offset) < ARCHIVE_OK) write_failed(out, what);
  }
  return {entry, end, sha256.hex_digest()};
}

// The size and digest of `file` as it now lies on the disk.
Content read_back(const std::filesystem::path& file, const std::string& entry) {
  std::ifstream in(files::long_path(file), std::ios::binary);
  tuf::Hasher sha256("sha256");
  std::uint64_t size = 0;
  std::vector<char> buffer(1 << 16);
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount()) {
    sha256.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
    size += static_cast<std::uint64_t>(in.gcount());
  }
  if (!in.eof() || in.bad()) throw Error(files::utf8_text(file) + ": cannot be read back");
  return {entry, size, sha256.hex_digest()};
}

// Every regular file holds exactly what the archive streamed into it.
void verify(const std::map<std::filesystem::path, Content>& unpacked, const std::string& name) {
  for (const auto& [file, streamed] : unpacked) {
    const Content found = read_back(file, streamed.entry);
    if (found.size != streamed.size || found.sha256 != streamed.sha256)
      throw Error(name + ": entry \"" + streamed.entry + "\": the unpacked file (" +
                  std::to_string(found.size) + " bytes) differs from the archive's (" +
                  std::to_string(streamed.size) + " bytes)");
  }
}

// Removes group and other write from `dst` and everything below it. The entries' own modes
// are masked before they are written; directories the archive does not list (the parents
// of its entries, and `dst` itself) get the process's umask, which need not hold them back.
void drop_shared_write(const std::filesystem::path& dst) {
  constexpr auto SHARED_WRITE =
      std::filesystem::perms::group_write | std::filesystem::perms::others_write;
  auto lock_down = [&](const std::filesystem::path& path, std::filesystem::file_status status) {
    if (!std::filesystem::is_directory(status) && !std::filesystem::is_regular_file(status)) return;
    if ((status.permissions() & SHARED_WRITE) == std::filesystem::perms::none) return;
    std::error_code error;
    std::filesystem::permissions(path, SHARED_WRITE, std::filesystem::perm_options::remove, error);
    if (error)
      throw Error(files::utf8_text(path) + ": cannot restrict its mode: " + error.message());
  };
  std::error_code error;
  lock_down(dst, std::filesystem::symlink_status(dst, error));
  std::filesystem::recursive_directory_iterator entries(dst, error);
  for (; !error && entries != std::filesystem::recursive_directory_iterator();
       entries.increment(error))
    lock_down(entries->path(), entries->symlink_status(error));
  if (error) throw Error(files::utf8_text(dst) + ": cannot be listed: " + error.message());
}

void unpack_into(const std::filesystem::path& archive_path, const std::filesystem::path& dst) {
  const std::string name = files::utf8_text(archive_path);
  std::unique_ptr<archive, ReadFree> in(archive_read_new());
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  check(open_file(in.get(), archive_path.c_str()), in.get(), name);
  std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
  archive_write_disk_set_options(
      out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                     ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
  std::map<std::filesystem::path, Content> unpacked;  // by the file's path
  archive_entry* entry = nullptr;
  for (;;) {
    int status = archive_read_next_header(in.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    check(status, in.get(), name);
    const std::string entry_name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    const std::string what = name + ": entry \"" + entry_name + "\"";
    if (std::string why = refusal(entry); !why.empty()) throw Error(what + ": refused: " + why);
    const std::filesystem::path file = dst / utf8_path(entry_name);
    set_pathname(entry, file.c_str());
    std::filesystem::path link_target;
    if (const char* hardlink = archive_entry_hardlink(entry)) {
      link_target = dst / utf8_path(hardlink);
      set_hardlink(entry, link_target.c_str());
    }
    // Nothing unpacked may be changed by anyone but its owner, nor run as somebody else.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    archive_entry_set_uid(entry, 0);
    archive_entry_set_gid(entry, 0);
    check(archive_write_header(out.get(), entry), out.get(), what);
    const bool regular = archive_entry_filetype(entry) == AE_IFREG && link_target.empty();
    std::optional<Content> content;
    if (regular || archive_entry_size(entry) > 0)
      content = copy_data(in.get(), out.get(), entry_name, what);
    check(archive_write_finish_entry(out.get()), out.get(), what);
    if (content) {
      if (archive_entry_size_is_set(entry) &&
          content->size != static_cast<std::uint64_t>(archive_entry_size(entry)))
        throw Error(what + ": " + std::to_string(content->size) + " bytes streamed, " +
                    std::to_string(archive_entry_size(entry)) + " declared");
      unpacked[file.lexically_normal()] = *content;
      // Data in a hard-link entry replaces the file that both names share.
      if (!link_target.empty()) unpacked[link_target.lexically_normal()] = *content;
    } else if (!link_target.empty()) {
      if (auto linked = unpacked.find(link_target.lexically_normal()); linked != unpacked.end())
        unpacked[file.lexically_normal()] = linked->second;
    }
  }
  check(archive_write_close(out.get()), out.get(), name);
  drop_shared_write(dst);
  verify(unpacked, name);
}

}  // namespace

void unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& dst_dir) {
  std::error_code error;
  if (!std::filesystem::create_directory(dst_dir, error) || error)
    throw Error(files::utf8_text(dst_dir) + ": cannot create a fresh directory for the release" +
                (error ? ": " + error.message() : ": it exists already"));
  try {
    // Entries are written by absolute path below the resolved directory (the process's
    // working directory belongs to the backups), and no component of it may be a link
    // for the link checks to hold.
    unpack_into(archive, std::filesystem::canonical(dst_dir));
  } catch (...) {
    // Nothing half-unpacked may reach an installer or stay behind.
    std::error_code ignored;
    std::filesystem::remove_all(dst_dir, ignored);
    throw;
  }
}

}  // namespace update
