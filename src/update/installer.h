// update/installer.h: what the software-update client hands to a platform installer once a
// new version's files are ready.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace update {

// Further named options of an installation, as a JSON object whose members keep the order
// in which they were given (for example {"log_file_name": "install.log"}). Values are
// texts, flags, numbers, lists or mappings; an installer ignores names it does not know.
using NamedOptions = nlohmann::ordered_json;

// The platform installer. Called once, on the thread of the check that found the version:
//   src_dir             the directory that holds the new version's files;
//   dst_dir             the install directory;
//   purge_dst_dir       empty the install directory before the new files go in;
//   exclude_from_purge  entries the purge spares (absent: none);
//   options             further named options.
// On success it does not return: it starts its script and ends the process. Any failure is
// thrown back to the caller, and the process goes on.
using Installer = std::function<void(const std::filesystem::path& src_dir,
                                     const std::filesystem::path& dst_dir, bool purge_dst_dir,
                                     const std::optional<std::vector<std::filesystem::path>>&
                                         exclude_from_purge,
                                     const NamedOptions& options)>;

}  // namespace update
