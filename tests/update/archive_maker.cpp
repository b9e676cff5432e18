// tests/update/archive_maker.cpp: archives written entry by entry with libarchive.
#include "archive_maker.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <stdexcept>

namespace update_test {
namespace {

// The archive's file name in the system's native characters (UTF-16 on Windows): the
// overload that fits path::value_type is taken.
[[maybe_unused]] int open_file(archive* out, const char* path) {
  return archive_write_open_filename(out, path);
}
// One overload goes uncalled on each platform, hence maybe_unused on both.
[[maybe_unused]] int open_file(archive* out, const wchar_t* path) {
  return archive_write_open_filename_w(out, path);
}

}  // namespace

// Repeats a block of numbered lines and cuts the result to size. The block stops growing at 4102
// bytes, the first line end past 4096, so a size of 10000 takes three copies, 12306 bytes, and
// trims them. The repeats lie close enough together for gzip to encode them as back references.
std::string compressible(std::size_t size) {
  std::string block;
  for (int line = 0; block.size() < 4096; ++line) block += std::to_string(line) + " main\n";
  std::string text;
  while (text.size() < size) text += block;
  text.resize(size);
  return text;
}

// Writes a header for each entry, and data after it for non-empty files. Names and link targets go
// in as given, "../escape" included. The owning pointers free the archive and the current entry
// when an error is thrown too.
void make_archive(const std::filesystem::path& path, const std::vector<Entry>& entries) {
  std::unique_ptr<archive, int (*)(archive*)> out(archive_write_new(), archive_write_free);
  archive_write_set_format_pax_restricted(out.get());
  archive_write_add_filter_gzip(out.get());
  if (open_file(out.get(), path.c_str()) != ARCHIVE_OK)
    throw std::runtime_error(path.string() + ": cannot write");
  for (const Entry& e : entries) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(),
                                                                   archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.name.c_str());
    // The cast takes whatever mode type libarchive uses on this platform. decltype does not
    // evaluate the call, so the null entry is never read.
    archive_entry_set_perm(entry.get(),
                           static_cast<decltype(archive_entry_perm(nullptr))>(e.mode));
    switch (e.kind) {
      case Entry::Kind::FILE:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        // Tar stores the size in the header ahead of the data, so it must be set before the header
        // is written.
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
        break;
      case Entry::Kind::DIR:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case Entry::Kind::SYMLINK:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), e.content.c_str());
        break;
      case Entry::Kind::HARDLINK:
        // A hard link is a regular entry that names its target and carries no data here.
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), e.content.c_str());
        break;
      case Entry::Kind::CHAR_DEVICE:
        archive_entry_set_filetype(entry.get(), AE_IFCHR);
        archive_entry_set_rdev(entry.get(), 0x0103);
        break;
      case Entry::Kind::FIFO:
        archive_entry_set_filetype(entry.get(), AE_IFIFO);
        break;
    }
    if (archive_write_header(out.get(), entry.get()) != ARCHIVE_OK)
      throw std::runtime_error(e.name + ": " + archive_error_string(out.get()));
    // For links, content is the target and is already in the header.
    if (e.kind == Entry::Kind::FILE && !e.content.empty())
      archive_write_data(out.get(), e.content.data(), e.content.size());
  }
  archive_write_close(out.get());
}

}  // namespace update_test
