// update/unpack.cpp: libarchive extraction with every entry checked before it is written.
#include "update/unpack.h"

#include "files/utf8.h"
#include "update/entry_name.h"
#include "update/error.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <string>
#include <string_view>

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

void copy_data(archive* in, archive* out, const std::string& what) {
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    int status = archive_read_data_block(in, &block, &size, &offset);
    if (status == ARCHIVE_EOF) return;
    check(status, in, what);
    check(static_cast<int>(archive_write_data_block(out, block, size, offset)), out, what);
  }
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
  archive_entry* entry = nullptr;
  for (;;) {
    int status = archive_read_next_header(in.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    check(status, in.get(), name);
    const std::string entry_name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    const std::string what = name + ": entry \"" + entry_name + "\"";
    if (std::string why = refusal(entry); !why.empty()) throw Error(what + ": refused: " + why);
    set_pathname(entry, (dst / utf8_path(entry_name)).c_str());
    if (const char* hardlink = archive_entry_hardlink(entry))
      set_hardlink(entry, (dst / utf8_path(hardlink)).c_str());
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    archive_entry_set_uid(entry, 0);
    archive_entry_set_gid(entry, 0);
    check(archive_write_header(out.get(), entry), out.get(), what);
    if (archive_entry_size(entry) > 0) copy_data(in.get(), out.get(), what);
    check(archive_write_finish_entry(out.get()), out.get(), what);
  }
  check(archive_write_close(out.get()), out.get(), name);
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
