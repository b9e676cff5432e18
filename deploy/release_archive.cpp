// deploy/release_archive.cpp: reproducible tar.gz packing with libarchive.
#include "release_archive.h"

#include "update/entry_name.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace release {
namespace {

// 2000-01-01T00:00:00Z: every entry gets this time, so packing twice gives the same bytes.
constexpr time_t FIXED_TIME = 946684800;

// Deleter for the handle in pack_release(), so that it is released on every path, including when a
// check() throws.
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Turns a libarchive status into an exception. ARCHIVE_OK is 0 and warnings are negative too, so
// ARCHIVE_WARN (-20) also stops the packing. The message falls back to a fixed text when
// libarchive has recorded none.
void check(int status, archive* a, const std::string& what) {
  if (status < ARCHIVE_OK)
    throw std::runtime_error(what + ": " + (archive_error_string(a) ? archive_error_string(a)
                                                                     : "libarchive error"));
}

// Collects paths relative to `tree`. Directory iteration has no specified order, so the sort is
// what makes the entry order repeatable. A directory's name is a prefix of its contents' names and
// therefore sorts ahead of them: "lib" comes before "lib/a.so". Links to directories are listed
// but not entered.
std::vector<std::filesystem::path> sorted_entries(const std::filesystem::path& tree) {
  std::vector<std::filesystem::path> entries;
  for (auto it = std::filesystem::recursive_directory_iterator(tree);
       it != std::filesystem::recursive_directory_iterator(); ++it)
    entries.push_back(it->path().lexically_relative(tree));
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.generic_string() < b.generic_string(); });
  return entries;
}

// Refuses the tree unless every entry passes the rules by which clients unpack a release.
// An archive does not say which system will unpack it, so a name or link target that
// either system would read as a place outside the release is refused.
void check_entries(const std::filesystem::path& tree,
                   const std::vector<std::filesystem::path>& entries) {
  for (const auto& relative : entries) {
    const std::filesystem::path full = tree / relative;
    update::EntryType type = update::EntryType::OTHER;
    std::string link;
    // symlink_status() looks at the link itself; status() would follow it and report the type of
    // its target, and the link text would never reach entry_refusal().
    switch (std::filesystem::symlink_status(full).type()) {
      case std::filesystem::file_type::directory: type = update::EntryType::DIRECTORY; break;
      case std::filesystem::file_type::regular: type = update::EntryType::FILE; break;
      case std::filesystem::file_type::symlink:
        type = update::EntryType::SYMLINK;
        link = std::filesystem::read_symlink(full).string();
        break;
      // Sockets, pipes, devices and the like keep the type OTHER, and entry_refusal() judges them
      // as such.
      default: break;
    }
    // One non-empty reason under any flavour is enough to refuse the whole tree.
    for (update::PathFlavour flavour : update::ALL_PATH_FLAVOURS)
      if (std::string why = update::entry_refusal(type, relative.generic_string(), link, flavour);
          !why.empty())
        throw std::runtime_error(tree.string() + ": entry \"" + relative.generic_string() +
                                 "\" refused: " + why);
  }
}

// Writes one header, followed by the data of a regular file. Owner, time and mode are set here
// rather than copied from disk, so differences between build machines do not reach the archive.
void write_entry(archive* out, const std::filesystem::path& tree,
                 const std::filesystem::path& relative) {
  const std::filesystem::path full = tree / relative;
  const auto status = std::filesystem::symlink_status(full);
  std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
  archive_entry_set_pathname(entry.get(), relative.generic_string().c_str());
  archive_entry_set_mtime(entry.get(), FIXED_TIME, 0);
  archive_entry_set_uid(entry.get(), 0);
  archive_entry_set_gid(entry.get(), 0);
  const auto perms = status.permissions();
  // Of a regular file's mode only the owner's execute bit counts: 0700 is stored as 0755, and 0664
  // as 0644.
  const bool executable = (perms & std::filesystem::perms::owner_exec) != std::filesystem::perms::none;
  std::string content;
  switch (status.type()) {
    case std::filesystem::file_type::directory:
      archive_entry_set_filetype(entry.get(), AE_IFDIR);
      archive_entry_set_perm(entry.get(), 0755);
      break;
    case std::filesystem::file_type::symlink:
      archive_entry_set_filetype(entry.get(), AE_IFLNK);
      archive_entry_set_perm(entry.get(), 0777);
      archive_entry_set_symlink(entry.get(), std::filesystem::read_symlink(full).c_str());
      break;
    case std::filesystem::file_type::regular: {
      std::ifstream in(full, std::ios::binary);
      if (!in) throw std::runtime_error(full.string() + ": cannot read");
      content.assign(std::istreambuf_iterator<char>(in), {});
      archive_entry_set_filetype(entry.get(), AE_IFREG);
      archive_entry_set_perm(entry.get(), executable ? 0755 : 0644);
      // The size goes into the tar header ahead of the data, which is why the whole file is read
      // before the header is written.
      archive_entry_set_size(entry.get(), static_cast<la_int64_t>(content.size()));
      break;
    }
    default:
      throw std::runtime_error(full.string() + ": not a file, directory or link");
  }
  check(archive_write_header(out, entry.get()), out, full.string());
  // A short or failed write is fatal, because the header has already promised content.size()
  // bytes. Passing ARCHIVE_FATAL makes check() throw with libarchive's message.
  if (!content.empty() &&
      archive_write_data(out, content.data(), content.size()) !=
          static_cast<la_ssize_t>(content.size()))
    check(ARCHIVE_FATAL, out, full.string());
}

}  // namespace

void pack_release(const std::filesystem::path& tree, const std::filesystem::path& archive_path) {
  if (!std::filesystem::is_directory(tree))
    throw std::runtime_error(tree.string() + ": not a directory");
  const std::vector<std::filesystem::path> entries = sorted_entries(tree);
  // Has to come before the output is opened, so that a refused tree leaves no new archive file
  // behind.
  check_entries(tree, entries);
  std::unique_ptr<archive, WriteFree> out(archive_write_new());
  const std::string name = archive_path.string();
  check(archive_write_set_format_pax_restricted(out.get()), out.get(), name);
  check(archive_write_add_filter_gzip(out.get()), out.get(), name);
  // No time stamp and no file name in the gzip header.
  check(archive_write_set_filter_option(out.get(), "gzip", "timestamp", nullptr), out.get(), name);
  check(archive_write_open_filename(out.get(), name.c_str()), out.get(), name);
  for (const auto& relative : entries) write_entry(out.get(), tree, relative);
  // Closing flushes the last compressed data and can fail, for instance on a full disk. It is
  // called explicitly because the deleter discards its status.
  check(archive_write_close(out.get()), out.get(), name);
}

}  // namespace release
