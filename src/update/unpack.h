// update/unpack.h: unpacking a release archive into a directory of its own.
#pragma once

#include <filesystem>

namespace update {

// Unpacks the gzip-compressed tar archive `archive` into `dst_dir`, which must not exist
// yet and is created. Entries keep their modification times and their permission bits
// without set-user/group-id and without write for group and others (no directory or file
// of `dst_dir` is left writable by anyone but its owner), not their owners. Refused, as a
// failure of the whole archive: names and link targets that fail the entry rules
// (update/entry_name.h) as this system reads paths (rooted, drive-qualified, UNC or device
// paths, ".." components, reserved device names), entries that would be written through a
// link, hard links outside the archive, and device files, FIFOs and sockets. A write that
// fails or falls short (a full disk) fails it, and so does a regular file that, read back at
// the end, differs in length or SHA-256 from what the archive streamed into it. Throws
// update::Error naming the archive and the entry; `dst_dir` is then removed with whatever
// was unpacked so far.
void unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& dst_dir);

}  // namespace update
