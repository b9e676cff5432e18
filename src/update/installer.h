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

// One installation. The caller of Client::download_and_apply chooses purge, keep and
// options; the client sets source and destination.
struct InstallRequest {
  std::filesystem::path source;       // the directory that holds the new version's files
  std::filesystem::path destination;  // the install directory
  bool purge = false;                 // empty the install directory before the new files go in
  std::optional<std::vector<std::filesystem::path>> keep;  // entries the purge spares; absent: none
  NamedOptions options = NamedOptions::object();            // further named options
};

// The platform installer. Called once, on the thread of the check that found the version.
// On success it does not return: it starts its script and ends the process. Any failure is
// thrown back to the caller, and the process goes on.
using Installer = std::function<void(const InstallRequest& request)>;

}  // namespace update
