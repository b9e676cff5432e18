// install/install.cpp: the system's own parts for the installers, and the installers in the
// form the update client calls.
#include "install/install.h"

#include "files/temp_file.h"
#include "files/utf8.h"
#include "process/process.h"

namespace install {

System service_system(spdlog::logger& log, std::function<void()> end_process) {
  System system;
  system.log = &log;
  system.start_detached = [](const std::filesystem::path& script, std::uint32_t flags) {
    // The process facility takes UTF-8 text.
    process::start_detached({files::utf8_text(script)}, flags);
  };
  system.end_process = std::move(end_process);
  system.remove_path = files::remove_path;
  system.temp_directory = [] { return std::filesystem::temp_directory_path(); };
  system.encode = to_batch_code_page;
  system.create_file = [](const std::filesystem::path& dir, std::string_view prefix,
                          std::string_view suffix, std::string_view bytes) {
    return files::create_new_file(dir, prefix, suffix, bytes);
  };
  system.run_elevated = run_elevated;
  return system;
}

Installer linux_installer(System system) {
  return [system = std::move(system)](const Request& request) { linux_install(system, request); };
}

Installer windows_installer(System system) {
  return [system = std::move(system)](const Request& request) {
    windows_install(system, request);
  };
}

}  // namespace install
