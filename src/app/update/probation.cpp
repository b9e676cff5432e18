// app/update/probation.cpp: the probation record, the kept tree, the count of starts and
// the revert.
#include "app/update/probation.h"

#include "app/command_line.h"
#include "app/config.h"
#include "app/update/bad_version.h"
#include "app/update/record_file.h"
#include "app/update/release_cache.h"
#include "files/temp_file.h"
#include "lockfile/lockfile.h"
#include "logging/logging.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace app {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

const fs::path KEPT_PARTIAL_NAME = "kept.partial";

fs::path record_file(const Settings& s) { return s.UPDATE_CACHE_DIR / PROBATION_FILE_NAME; }
fs::path kept_tree(const Settings& s) { return s.UPDATE_CACHE_DIR / KEPT_TREE_NAME; }

// Copies every entry of `from` but those named in `left_out`, links as links.
void copy_tree(const fs::path& from, const fs::path& to, const std::vector<fs::path>& left_out) {
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    const fs::path name = entry.path().filename();
    if (std::find(left_out.begin(), left_out.end(), name) != left_out.end()) continue;
    fs::copy(entry.path(), to / name,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
}

// The log of a revert goes where the service's own log goes: to "../backup.log" at the
// configured level, where the configuration can be read; else to standard error.
void set_up_revert_logging(const ServiceStart& service) {
  logging::init();
  logging::entry().info("{} {}", APP_NAME, APP_VERSION);
  try {
    service.apply_log_level(load_config());
  } catch (const std::exception& failure) {
    logging::service().error("Die Konfiguration ist nicht lesbar: {}", logging::trace(failure));
  }
}

// Marks APP_VERSION bad, reports the revert and hands the kept tree to the installer; does
// not return when the installer ends the process.
void revert(const ProbationRecord& record, const ServiceStart& service) {
  const Settings& s = settings();
  const std::string reason = fmt::format(
      "startete {}-mal in der Probezeit, ohne dass ein Backup zu Ende lief", record.starts);
  if (!fs::is_directory(kept_tree(s)))
    throw std::runtime_error("Die Kopie von " + record.from + " fehlt: " + kept_tree(s).string());
  record_bad_version(s.UPDATE_CACHE_DIR / BAD_VERSION_FILE_NAME, std::string(APP_VERSION), reason,
                     Clock::now());
  const std::string subject = fmt::format("Update auf {} zurückgenommen", APP_VERSION);
  logging::service().error("{}", subject);
  logging::service().info("Version {} {}; Version {} wird wieder installiert.", APP_VERSION,
                          reason, record.from);
  if (service.alert)
    service.alert(subject,
                  fmt::format("Version {} {}.\nVersion {} wird wieder installiert und gestartet.\n"
                              "Version {} wird nicht wieder installiert; erst eine neuere.\n",
                              APP_VERSION, reason, record.from, APP_VERSION));
  install::Request request;
  request.source = kept_tree(s);
  request.destination = s.INSTALL_DIR;
  request.purge = false;
  request.keep = std::nullopt;
  request.options = {{"log_file_name", "install.log"}};
  const install::Installer installer = service.installer ? service.installer() : nullptr;
  if (!installer) throw std::runtime_error("Für dieses System gibt es keinen Installer");
  installer(request);
}

// Whether another service holds this configuration's lock: a start beside it ends at once
// (AlreadyRunning) and is no start of the version on probation. A supervisor that starts the
// service at intervals (the Windows task) then never counts towards a revert while one runs.
// A lock that cannot be tried counts the start: the service's own start reports the failure.
bool another_service_runs(const std::filesystem::path& instance_lock) {
  try {
    return !lockfile::Lock::try_acquire(instance_lock);
  } catch (const lockfile::Error&) {
    return false;
  }
}

// The update check's lock, waited for up to `wait` while another holds it; nullopt when it
// stayed held or `cancelled` said so.
std::optional<lockfile::Lock> update_lock_within(const Settings& s, std::chrono::milliseconds wait,
                                                 const std::function<bool()>& cancelled) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto lock = lockfile::Lock::try_acquire(s.UPDATE_CACHE_DIR / UPDATE_LOCK_FILE_NAME);
    if (lock || std::chrono::steady_clock::now() >= until || (cancelled && cancelled()))
      return lock;
    std::this_thread::sleep_for(PROBATION_LOCK_POLL);
  }
}

}  // namespace

std::optional<ProbationRecord> read_probation(const fs::path& file) {
  return read_record(file, "kein gültiger Probezeit-Eintrag", [](const nlohmann::json& doc) {
    ProbationRecord record;
    record.from = doc.at("from").get<std::string>();
    record.to = doc.at("to").get<std::string>();
    record.at = from_unix_seconds(doc.at("time").get<long long>());
    record.starts = doc.at("starts").get<long long>();
    // Written only by a clean stop; a record of an earlier version has none.
    if (auto stop = doc.find("clean_stop"); stop != doc.end()) record.clean_stop = stop->get<bool>();
    return record;
  });
}

void write_probation(const fs::path& file, const ProbationRecord& record) {
  const nlohmann::json doc = {{"from", record.from},
                              {"to", record.to},
                              {"time", unix_seconds(record.at)},
                              {"starts", record.starts},
                              {"clean_stop", record.clean_stop}};
  files::write_file_atomically(file, doc.dump() + "\n");
}

StartVerdict judge_start(const std::optional<ProbationRecord>& record, std::string_view version,
                         Clock::time_point now) {
  if (!record) return StartVerdict::none;
  if (record->to != version) return StartVerdict::over;
  if (now - record->at >= PROBATION_PERIOD) return StartVerdict::over;
  if (record->starts >= REVERT_AT_START) return StartVerdict::revert;
  return record->starts <= 1 ? StartVerdict::first_start : StartVerdict::on_probation;
}

ProbationRecord counted_start(ProbationRecord record) {
  // A run ended as asked (a restart, a reboot) is no sign of a fault.
  if (record.clean_stop)
    record.clean_stop = false;
  else
    ++record.starts;
  return record;
}

std::vector<fs::path> entries_not_kept(const Settings& s) {
  std::vector<fs::path> names = {"update_and_restart.sh", "install.log"};
  const fs::path cache = s.UPDATE_CACHE_DIR.lexically_normal();
  const fs::path inside = cache.lexically_relative(s.INSTALL_DIR.lexically_normal());
  if (!inside.empty() && *inside.begin() != ".." && *inside.begin() != ".")
    names.push_back(*inside.begin());
  return names;
}

void keep_installed_tree(const Settings& s, const std::string& to, Clock::time_point now) {
  const fs::path partial = s.UPDATE_CACHE_DIR / KEPT_PARTIAL_NAME;
  files::remove_path(partial);
  copy_tree(s.INSTALL_DIR, partial, entries_not_kept(s));
  files::remove_path(kept_tree(s));
  fs::rename(partial, kept_tree(s));
  write_probation(record_file(s), {std::string(APP_VERSION), to, now, 0});
}

void install_on_probation(const Settings& s, const std::string& to,
                          const std::function<void()>& install) {
  keep_installed_tree(s, to, Clock::now());
  try {
    install();
  } catch (...) {
    // The old version goes on: nothing is on probation. The installer's failure is the one
    // to report; a record left behind would only be dropped at the next start.
    std::error_code ignored;
    fs::remove(record_file(s), ignored);
    fs::remove_all(kept_tree(s), ignored);
    throw;
  }
}

void drop_probation(const Settings& s) {
  files::remove_path(record_file(s));
  files::remove_path(kept_tree(s));
  files::remove_path(s.UPDATE_CACHE_DIR / KEPT_PARTIAL_NAME);
}

bool is_service_start(const std::vector<std::string>& cmd_args) {
  return parse_command_line(cmd_args) == Mode::service;
}

void count_probation_start(const std::vector<std::string>& cmd_args, const ServiceStart& service) {
  if (!is_service_start(cmd_args) || another_service_runs(service.instance_lock)) return;
  std::optional<ProbationRecord> record;
  try {
    record = read_probation(record_file(settings()));
    if (!record || judge_start(record, APP_VERSION, Clock::now()) == StartVerdict::over) return;
    record = counted_start(*record);
    write_probation(record_file(settings()), *record);
    if (judge_start(record, APP_VERSION, Clock::now()) != StartVerdict::revert) return;
  } catch (const std::exception& failure) {
    // Logging is not set up yet: this is the entry point's first step.
    logging::init();
    logging::service().error("Die Probezeit kann nicht gezählt werden: {}",
                             logging::trace(failure));
    return;
  }
  set_up_revert_logging(service);
  try {
    revert(*record, service);
  } catch (const std::exception& failure) {
    logging::service().error("Update auf {} kann nicht zurückgenommen werden: {}", APP_VERSION,
                             logging::trace(failure));
  }
}

std::optional<ProbationRecord> probation_at_startup(const Settings& s, Clock::time_point now) {
  try {
    auto record = read_probation(record_file(s));
    switch (judge_start(record, APP_VERSION, now)) {
      case StartVerdict::none:
        return std::nullopt;
      case StartVerdict::over:
        drop_probation(s);
        return std::nullopt;
      case StartVerdict::first_start:
        logging::service().info("Version {} läuft, vorher {}", record->to, record->from);
        return record;
      case StartVerdict::on_probation:
      case StartVerdict::revert:  // a revert that failed: the probation goes on
        return record;
    }
  } catch (const std::exception& failure) {
    logging::service().error("Die Probezeit ist unbekannt: {}", logging::trace(failure));
  }
  return std::nullopt;
}

bool end_probation(const Settings& s, std::chrono::milliseconds wait,
                   const std::function<bool()>& cancelled) {
  try {
    auto lock = update_lock_within(s, wait, cancelled);
    if (!lock) return false;
    auto record = read_probation(record_file(s));
    if (!record || record->to != APP_VERSION) return true;
    drop_probation(s);
    // The version has proved itself: its own archive and tree are not needed any more.
    remove_release(s.TARGET_DIR, std::string(APP_VERSION));
    logging::service().info("Version {} hat die Probezeit bestanden.", APP_VERSION);
  } catch (const std::exception& failure) {
    logging::service().error("Die Probezeit kann nicht beendet werden: {}",
                             logging::trace(failure));
  }
  return true;
}

void note_clean_stop(const Settings& s) {
  const auto ours = [&s] {
    auto record = read_probation(record_file(s));
    return record && record->to == APP_VERSION && !record->clean_stop ? record : std::nullopt;
  };
  try {
    // Most stops find no probation: they touch no lock file.
    if (!ours()) return;
    auto lock = lockfile::Lock::try_acquire(s.UPDATE_CACHE_DIR / UPDATE_LOCK_FILE_NAME);
    if (!lock) return;
    auto record = ours();
    if (!record) return;
    record->clean_stop = true;
    write_probation(record_file(s), *record);
  } catch (const std::exception& failure) {
    logging::service().error("Das Ende des Dienstes kann der Probezeit nicht gemeldet werden: {}",
                             logging::trace(failure));
  }
}

}  // namespace app
