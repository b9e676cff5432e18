// install/windows_install.cpp: the Windows installer: options, script text, temporary file,
// start, end.
#include "install/install.h"

#include "files/utf8.h"
#include "install/batch_template.h"
#include "install/windows_batch.h"

#include <array>
#include <stdexcept>
#include <string>

namespace install {

namespace {

using Json = update::NamedOptions;

// The placeholders the installer fills itself; an extra value may not take their place.
constexpr std::array<std::string_view, 5> STANDARD_NAMES = {
    "src_dir", "dst_dir", "robocopy_options", "log_lines", "delete_self"};

// The named options the installer uses, read and checked before anything is written.
struct Settings {
  // When set, the script starts through run_elevated, which takes no creation flags, so
  // process_creation_flags has no effect.
  bool as_admin = false;
  std::string batch_template{BATCH_TEMPLATE};
  // Values for placeholders of a custom template, beyond the five in STANDARD_NAMES.
  TemplateValues extra_values;
  // Empty means the script does not log; otherwise the name is joined to the install directory.
  std::string log_file_name;
  // An empty list differs from no value: it gives robocopy no options at all, while no value
  // selects the computed list.
  std::optional<std::vector<std::string>> robocopy_options_override;
  // Replaces CREATE_NEW_CONSOLE_FLAG rather than adding to it.
  std::optional<std::uint32_t> process_creation_flags;
};

// dump() shows the value as JSON, so the text "5" appears in quotes and can be told from the
// number 5.
[[noreturn]] void wrong_kind(std::string_view name, std::string_view expected, const Json& value) {
  throw Error("installer option " + std::string(name) + ": expected " +
                            std::string(expected) + ", got " + value.dump());
}

// The option's value, or nullptr when it is absent or null.
const Json* find_option(const Json& options, std::string_view name) {
  // Options that are not an object count as having no entries, so every setting keeps its default.
  if (!options.is_object()) return nullptr;
  const auto found = options.find(name);
  // The pointer leads into `options` and is valid only while that object lives unchanged.
  return found == options.end() || found->is_null() ? nullptr : &*found;
}

std::string text_option(const Json& value, std::string_view name) {
  if (!value.is_string()) wrong_kind(name, "a text", value);
  return value.get<std::string>();
}

TemplateValues extra_values(const Json& value) {
  constexpr std::string_view NAME = "batch_template_extra_kwargs";
  if (!value.is_object()) wrong_kind(NAME, "a mapping of placeholder names to values", value);
  TemplateValues values;
  for (const auto& [key, item] : value.items()) {
    for (const auto standard : STANDARD_NAMES)
      if (key == standard)
        throw Error("installer option " + std::string(NAME) + ": '" + key +
                                  "' is one of the installer's own placeholders");
    // A text is taken with get() because dump() would put JSON quotes around it; numbers and flags
    // have no quotes, so true becomes "true" and 5 becomes "5".
    if (item.is_string())
      values.emplace(key, item.get<std::string>());
    else if (item.is_number() || item.is_boolean())
      values.emplace(key, item.dump());
    else
      wrong_kind(std::string(NAME) + "['" + key + "']", "a text, number or flag", item);
  }
  return values;
}

std::vector<std::string> override_list(const Json& value) {
  constexpr std::string_view NAME = "robocopy_options_override";
  if (!value.is_array()) wrong_kind(NAME, "a list of texts", value);
  std::vector<std::string> list;
  for (const auto& item : value) {
    // The message shows the whole list, not just the entry of the wrong kind.
    if (!item.is_string()) wrong_kind(NAME, "a list of texts", value);
    list.push_back(item.get<std::string>());
    // Options go into the script unquoted, so each is checked here; a refusal throws and drops the
    // list built so far.
    check_batch_option(list.back(), NAME);
  }
  return list;
}

std::uint32_t creation_flags(const Json& value) {
  // A whole number is stored signed or unsigned depending on how it was made; both count.
  const bool fits = value.is_number_unsigned()
                        ? value.get<std::uint64_t>() <= 0xFFFFFFFFu
                        : value.is_number_integer() && value.get<std::int64_t>() >= 0 &&
                              value.get<std::int64_t>() <= 0xFFFFFFFF;
  // 4294967295 passes; 4294967296, -1 and 1.5 are refused, the last because it is not stored as an
  // integer.
  if (!fits) wrong_kind("process_creation_flags", "a whole number from 0 to 4294967295", value);
  // The range check has ruled out negative values and anything wider than 32 bits, so neither
  // conversion changes the number.
  return static_cast<std::uint32_t>(value.get<std::uint64_t>());
}

// Each option found replaces one default, and the first one of the wrong kind throws. Names not
// looked up here are ignored without a message.
Settings read_settings(const Json& options) {
  Settings settings;
  if (const auto* value = find_option(options, "as_admin")) {
    if (!value->is_boolean()) wrong_kind("as_admin", "a flag", *value);
    settings.as_admin = value->get<bool>();
  }
  if (const auto* value = find_option(options, "batch_template"))
    settings.batch_template = text_option(*value, "batch_template");
  if (const auto* value = find_option(options, "batch_template_extra_kwargs"))
    settings.extra_values = extra_values(*value);
  if (const auto* value = find_option(options, "log_file_name"))
    settings.log_file_name = text_option(*value, "log_file_name");
  if (const auto* value = find_option(options, "robocopy_options_override"))
    settings.robocopy_options_override = override_list(*value);
  if (const auto* value = find_option(options, "process_creation_flags"))
    settings.process_creation_flags = creation_flags(*value);
  return settings;
}

// robocopy's options: the override as given, or a new list from OVERWRITE_OPTIONS, the
// purge option and the exclusions.
std::string robocopy_options(
    const Settings& settings, bool purge,
    const std::optional<std::vector<std::filesystem::path>>& keep) {
  std::vector<std::string> list;
  if (settings.robocopy_options_override) {
    // The override stands alone: `purge` and `keep` are not consulted, so a list that should purge
    // must hold the purge option itself.
    list = *settings.robocopy_options_override;
  } else {
    list.assign(OVERWRITE_OPTIONS.begin(), OVERWRITE_OPTIONS.end());
    // Exclusions matter only together with the purge; without it `keep` is ignored and its paths
    // are not even checked.
    if (purge) {
      list.emplace_back(PURGE_OPTION);
      if (keep && !keep->empty()) {
        // One /XF serves all the names after it, so it comes last: an ordinary option placed
        // behind it would have to end the list of names first.
        list.emplace_back(EXCLUDE_FROM_PURGE_OPTION);
        for (const auto& exclusion : *keep)
          list.push_back(batch_option_text(exclusion, "exclude_from_purge"));
      }
    }
  }
  std::string text;
  // Joined with single spaces, for example "/E /IS /IT /R:10 /W:3 /NP /PURGE /XF a.ini b.ini".
  for (const auto& option : list) text += (text.empty() ? "" : " ") + option;
  return text;
}

// Creates the script's file holding `bytes` and starts it; returns once it runs.
void write_and_start(const System& system, const Settings& settings,
                     const std::string& bytes) {
  auto& log = *system.log;
  const auto created = system.create_file(system.temp_directory(), BATCH_FILE_PREFIX,
                                          BATCH_FILE_SUFFIX, bytes);
  log.debug("temporary batch script created: {}", files::utf8_text(created));
  // canonical() needs an existing file, so this can only follow the creation; the start then gets
  // an absolute path that does not depend on the working directory.
  const auto path = std::filesystem::canonical(std::filesystem::absolute(created));
  log.debug("starting script in new console: {}", files::utf8_text(path));
  if (settings.as_admin) {
    log.debug("as admin");
    system.run_elevated(path);
    return;
  }
  auto flags = CREATE_NEW_CONSOLE_FLAG;
  if (settings.process_creation_flags) {
    log.debug("using custom process creation flags");
    flags = *settings.process_creation_flags;
  }
  system.start_detached(path, flags);
}

}  // namespace

void windows_install(const System& system, const Request& request) {
  auto& log = *system.log;
  const auto& dst_dir = request.destination;
  // Reading the settings first means a wrong option throws before the temporary file exists.
  const auto settings = read_settings(request.options);
  // extra_values() refused the installer's own names, so the assignments below add entries and
  // never overwrite one from the options.
  auto values = settings.extra_values;
  values["src_dir"] = batch_path_text(request.source, "src_dir");
  values["dst_dir"] = batch_path_text(dst_dir, "dst_dir");
  values["robocopy_options"] = robocopy_options(settings, request.purge, request.keep);
  // The placeholder still needs a value when nothing is logged; empty text leaves the script's
  // call without a redirection.
  values["log_lines"] = "";
  if (!settings.log_file_name.empty()) {
    // An absolute log file name replaces dst_dir under the path join's rules. The joined path
    // passes the same checks as the directories, since it also stands in quotes in the script.
    const auto log_file_path =
        batch_path_text(dst_dir / files::utf8_path(settings.log_file_name), "log file");
    // The fragment is filled on its own first, because `values` has no entry for its
    // {log_file_path}.
    values["log_lines"] =
        fill_template(LOG_LINES_FRAGMENT, {{"log_file_path", log_file_path}});
    log.info("logging install script output to {}", log_file_path);
  }
  values["delete_self"] = DELETE_SELF_FRAGMENT;
  const auto script = fill_template(settings.batch_template, values);
  // Line ends are converted while the script is still UTF-8, and encode() then makes the bytes for
  // the file. The log line below shows the script as it was before both steps.
  const auto bytes = system.encode(batch_file_text(script));
  log.debug("writing windows batch script:\n{}", script);

  write_and_start(system, settings, bytes);
  log.debug("exiting");
  // The script waits for the running main.exe to end before it copies, so the process must end
  // soon after the start: the default template gives up after 120 tries.
  system.end_process();
  // end_process() is expected not to return; if it does, the caller gets an exception instead of
  // carrying on as though the installation were finished.
  throw std::logic_error("windows_install: the process did not end");
}

}  // namespace install
