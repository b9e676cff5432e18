// update/unpack.h: unpacking a release archive into a directory of its own.
#pragma once

#include <filesystem>

namespace update {

// Unpacks the gzip-compressed tar archive `archive` into `dst_dir`, which must not exist
// yet and is created. Entries keep their permission bits (without set-user/group-id) and
// modification times, not their owners. Refused, as a failure of the whole archive: names
// and link targets that fail the entry rules (update/entry_name.h) as this system reads
// paths (rooted, drive-qualified, UNC or device paths, ".." components, reserved device
// names), entries that would be written through a link, and device files, FIFOs and
// sockets. Throws update::Error naming the archive and the entry;
// `dst_dir` is then removed with whatever was unpacked so far.
void unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& dst_dir);

}  // namespace update
