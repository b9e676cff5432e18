// app/care/drill.cpp: the drill's restic calls, the digests and the comparison.
#include "app/care/drill.h"

#include "app/backup_run.h"
#include "app/care/care_restic.h"
#include "app/care/drill_sample.h"
#include "app/run_outcome.h"
#include "files/file_facts.h"
#include "files/temp_file.h"
#include "files/utf8.h"
#include "logging/logging.h"
#include "text/printable.h"
#include "tuf/hashing.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <exception>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

namespace app {
namespace {

namespace fs = std::filesystem;
using Result = DrillResult::Result;

// Windows takes command lines of up to 32,767 characters; restic 0.14 reads no file of
// patterns.
constexpr std::size_t MAX_COMMAND_CHARS = 30'000;

// Resolves against the working directory and normalises by text alone, without following links, so
// that the result can be compared as a string with the paths in a snapshot.
std::string absolute_path(const std::string& path) {
  std::string text = files::utf8_text(fs::absolute(files::utf8_path(path)).lexically_normal());
  // Trailing separators go, but a root keeps its own: "/data/a/" becomes "/data/a", while "/"
  // stays for its length and "C:\" for the colon before the separator.
  while (text.size() > 1 && (text.back() == '/' || text.back() == '\\') &&
         text[text.size() - 2] != ':')
    text.pop_back();
  return text;
}

// The snapshots call, the listing of the latest snapshot and the choice in newest() all take their
// paths from here, so they filter and compare by the same spelling.
std::vector<std::string> snapshot_paths(const RepoRecord& repo, Platform platform) {
  std::vector<std::string> paths;
  for (const auto& path : backup_paths(repo, platform)) paths.push_back(absolute_path(path));
  return paths;
}

std::string status_text(const char* what, const CareCall& call) {
  return "restic " + std::string(what) + " endete mit Status " + std::to_string(call.status) + ", " +
         exit_status_meaning(call.status);
}

// The newest of restic's snapshots whose paths are the record's (a snapshot of more paths
// matches --path too); nullopt when there is none. Throws std::runtime_error for output that
// is not restic's list.
std::optional<std::string> newest(const std::string& output, const std::vector<std::string>& paths) {
  const nlohmann::json list = restic_json(output, "snapshots");
  if (!list.is_array()) throw std::runtime_error("restic snapshots schrieb keine Liste");
  // Compared as sets, so neither the order of the paths nor a duplicate matters.
  const std::set<std::string> wanted(paths.begin(), paths.end());
  // The pairs order by time first and by id second, so two snapshots of the same instant still
  // give a definite choice.
  std::optional<std::pair<std::int64_t, std::string>> best, best_equal;
  for (const auto& snapshot : list) {
    // An entry without a text id or a readable time is passed over and does not fail the drill.
    if (!snapshot.is_object() || !snapshot.contains("id") || !snapshot["id"].is_string()) continue;
    const auto time = snapshot.find("time");
    if (time == snapshot.end() || !time->is_string()) continue;
    const auto at = rfc3339_ns(time->get<std::string>());
    if (!at) continue;
    const std::pair<std::int64_t, std::string> entry{*at, snapshot["id"].get<std::string>()};
    std::set<std::string> has;
    if (auto p = snapshot.find("paths"); p != snapshot.end() && p->is_array())
      for (const auto& path : *p)
        if (path.is_string()) has.insert(path.get<std::string>());
    if (!best || entry > *best) best = entry;
    if (has == wanted && (!best_equal || entry > *best_equal)) best_equal = entry;
  }
  // A snapshot of exactly the record's paths wins even when it is older: for the path /a, one of
  // {/a} from 10:00 is taken before one of {/a, /b} from 11:00.
  if (best_equal) return best_equal->second;
  if (best) return best->second;
  return std::nullopt;
}

// Cuts restic's standard output into lines and hands each to `line`.
class LineSplitter {
 public:
  explicit LineSplitter(std::function<void(std::string_view)> line) : m_line(std::move(line)) {}
  void operator()(std::string_view piece) {
    // A piece can hold several lines or stop within one; the rest waits in m_pending. The pieces
    // "ab\nc" and "d\n" give the lines "ab" and "cd".
    for (;;) {
      const auto end = piece.find('\n');
      if (end == std::string_view::npos) break;
      m_pending.append(piece.substr(0, end));
      m_line(m_pending);
      m_pending.clear();
      piece.remove_prefix(end + 1);
    }
    m_pending.append(piece);
  }
  // Hands over a last line that has no newline; call it once the output has ended.
  void finish() {
    if (!m_pending.empty()) m_line(m_pending);
    m_pending.clear();
  }

 private:
  std::function<void(std::string_view)> m_line;
  std::string m_pending;
};

// Reads in blocks, so the file's size does not affect memory use; nullopt when the file cannot be
// opened or a read fails.
std::optional<std::string> sha256_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  tuf::Hasher hasher("sha256");
  std::string buffer(64 * 1024, '\0');
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last block is usually short and sets the stream's fail state, yet its bytes count, so
    // they are hashed before the loop tests the stream again.
    if (in.gcount() > 0) hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  }
  // Reaching the end also stops the loop; only bad() tells a read error from it.
  if (in.bad()) return std::nullopt;
  return hasher.hex_digest();
}

// The restore commands of `picked`, each with as many includes as fit into a command line.
std::vector<std::vector<std::string>> restore_commands(const RepoRecord& repo, Platform platform,
                                                       const std::string& snapshot,
                                                       const std::string& target,
                                                       const std::vector<SnapshotFile>& picked) {
  const std::vector<std::string> head =
      restic_command(repo, platform, {"restore", "-r", repo.url(), snapshot, "--target", target});
  std::size_t head_chars = 0;
  // Three extra characters per argument leave room for a separator and a pair of quotes.
  for (const auto& arg : head) head_chars += arg.size() + 3;
  std::vector<std::vector<std::string>> commands;
  std::size_t chars = MAX_COMMAND_CHARS;
  for (const auto& file : picked) {
    // Each picked file must have an include pattern, as the result is used without a test.
    const std::string pattern = *include_pattern(file.path, platform);
    const std::size_t more = pattern.size() + 14;  // --include "…"
    // With a head of 200 characters and 100 per include, 298 includes reach exactly 30,000 and the
    // next one opens a new command. A pattern too long for the limit still gets a command of its
    // own.
    if (commands.empty() || chars + more > MAX_COMMAND_CHARS) {
      commands.push_back(head);
      chars = head_chars;
    }
    commands.back().push_back("--include");
    commands.back().push_back(pattern);
    chars += more;
  }
  return commands;
}

// Leftovers of an earlier drill must go first, or an old copy could pass for a restored file.
void fresh_directory(const fs::path& dir) {
  files::remove_path(dir);
  fs::create_directories(dir);
  // The restored files are copies of the backed-up data, so group and others lose all access to
  // the directory.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
}

// One object serves one drill: it keeps references to the record and the settings, which must
// outlive it, and run() moves the result out at the end.
class Drill {
 public:
  Drill(const RepoRecord& repo, const DrillSettings& settings)
      : m_repo(repo), m_settings(settings), m_started(std::chrono::steady_clock::now()) {}

  DrillResult run() {
    // When this returns false, the result is already set to locked, failed or nothing, and nothing
    // has been restored.
    if (!find_and_pick()) return done();
    restore_and_compare();
    return done();
  }

 private:
  DrillResult done() {
    m_result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - m_started).count();
    return std::move(m_result);
  }

  // false when restic's call decided the drill (failed or locked).
  bool called(const char* what, const CareCall& call) {
    // The lock is tested before the status, because a refused call also ends with a status of its
    // own and would otherwise count as a failed drill.
    if (call.lock_refused()) {
      m_result.result = Result::locked;
      return false;
    }
    if (call.status == 0) return true;
    fail(status_text(what, call), call.lines);
    return false;
  }

  void fail(std::string cause, std::vector<std::string> lines = {}) {
    m_result.result = Result::failed;
    m_result.cause = std::move(cause);
    m_result.lines = std::move(lines);
  }

  // Each restic start derives the repository's key first (about half a second), so the
  // snapshots call runs beside a listing of the newest snapshot that matches the same filter;
  // only when that is not the one the snapshots call names (a snapshot of more paths, or one
  // made meanwhile) is the right one listed afterwards.
  bool find_and_pick() {
    const Platform platform = m_settings.platform;
    // The finder thread writes both variables and this thread reads them only after join(), so
    // they need no lock.
    std::optional<CareCall> found;
    std::exception_ptr error;
    std::thread finder([&] {
      try {
        found = call_restic(m_repo, drill_snapshots_command(m_repo, platform, m_settings.host), true);
      } catch (...) {
        // An exception that leaves a thread's function ends the whole program, so it is carried
        // over and thrown again after the join.
        error = std::current_exception();
      }
    });
    Listing listing;
    try {
      // The same host and paths as in the snapshots call, so that "latest" usually names the
      // snapshot newest() will choose.
      std::vector<std::string> latest = {"latest", "--host", m_settings.host};
      for (const auto& path : snapshot_paths(m_repo, platform)) {
        latest.push_back("--path");
        latest.push_back(path);
      }
      listing = list(latest);
    } catch (...) {
      // Destroying a thread that was not joined ends the program, so the finder is waited for
      // before the exception goes on.
      finder.join();
      throw;
    }
    finder.join();
    if (error) std::rethrow_exception(error);
    // The snapshots call is judged first: when no snapshot exists, the failure then names the host
    // and paths and not the error of ls.
    if (!called("snapshots", *found) || !snapshot_of(found->output)) return false;
    // A listing that ended before it named a snapshot has an empty id, so it too is repeated here,
    // now by id.
    if (listing.id != m_id) listing = list({m_id});
    if (!called("ls", listing.call)) return false;
    if (listing.unreadable) {
      fail("restic ls schrieb kein lesbares JSON");
      return false;
    }
    m_picked = std::move(listing.picked);
    // Nothing to sample is a result of its own, not a failure.
    if (m_picked.empty()) m_result.result = Result::nothing;
    return !m_picked.empty();
  }

  // The newest snapshot in the snapshots call's `output`, kept in m_id; false when there is
  // none (the drill then failed).
  bool snapshot_of(const std::string& output) {
    const auto paths = snapshot_paths(m_repo, m_settings.platform);
    std::optional<std::string> id;
    try {
      id = newest(output, paths);
    } catch (const std::runtime_error& unreadable) {
      fail(unreadable.what());
      return false;
    }
    if (!id) {
      std::string shown;
      for (const auto& path : paths) shown += (shown.empty() ? "" : ", ") + text::printable(path);
      fail("kein Snapshot dieses Rechners (" + text::printable(m_settings.host) +
           ") mit den Pfaden " + shown);
      return false;
    }
    m_id = *id;
    // Only the log and the result use the short id; the restic calls take the full m_id.
    m_result.snapshot = m_id.substr(0, 8);
    return true;
  }

  struct Listing {
    CareCall call;
    std::string id;  // of the snapshot listed; empty: none matched
    bool unreadable = false;
    std::vector<SnapshotFile> picked;
  };

  // restic's ls --json of the snapshot that `selector` names, read as a stream and sampled as
  // it comes.
  Listing list(const std::vector<std::string>& selector) const {
    const Platform platform = m_settings.platform;
    // The sample gets each file's live facts through this callback; a path without a live
    // counterpart yields nullopt.
    DrillSample sample(m_settings.policy.files, m_settings.policy.max_bytes(), platform,
                       [&](const std::string& path) -> std::optional<files::FileFacts> {
                         const auto live = live_of(path);
                         if (!live) return std::nullopt;
                         return files::file_facts(files::utf8_path(*live));
                       },
                       m_settings.seed);
    Listing listing;
    bool first = true;
    LineSplitter lines([&](std::string_view line) {
      // After an unreadable line the rest is ignored but still read, so restic runs to its end and
      // its exit status can be judged before the listing.
      if (listing.unreadable || line.empty()) return;
      nlohmann::json node;
      try {
        node = nlohmann::json::parse(line);
      } catch (const nlohmann::json::exception&) {
        listing.unreadable = true;
        return;
      }
      // The first line is the snapshot itself.
      if (std::exchange(first, false)) {
        // Without a snapshot object and its id the listing could not be compared with m_id, so the
        // whole of it counts as unreadable.
        const auto kind = node.is_object() ? node.find("struct_type") : node.end();
        if (!node.is_object() || kind == node.end() || *kind != "snapshot" ||
            !node.contains("id") || !node["id"].is_string())
          listing.unreadable = true;
        else
          listing.id = node["id"].get<std::string>();
        return;
      }
      sample.offer(node);
    });
    std::vector<std::string> args = {"ls", "-r", m_repo.url(), "--json"};
    args.insert(args.end(), selector.begin(), selector.end());
    listing.call = call_restic(m_repo, restic_command(m_repo, platform, args),
                               [&](std::string_view piece) { lines(piece); });
    // This must come before picked(), or a last line without a newline would be missing from the
    // sample.
    lines.finish();
    listing.picked = sample.picked();
    return listing;
  }

  void restore_and_compare() {
    const Platform platform = m_settings.platform;
    const fs::path& target = m_settings.target;
    fresh_directory(target);
    std::vector<std::string> restic_lines;
    std::optional<CareCall> failed_call;
    // A command that fails does not stop the others: what they restore is still compared, and the
    // first failed call is kept in case the comparison finds nothing.
    for (const auto& command :
         restore_commands(m_repo, platform, m_id, files::utf8_text(target), m_picked)) {
      CareCall call = call_restic(m_repo, command, false);
      // A lock refusal ends the drill without a verdict, even after earlier commands have restored
      // files; those are removed.
      if (call.lock_refused()) {
        files::remove_path(target);
        m_result.result = Result::locked;
        return;
      }
      // The lines are copied before the call may be moved from on the next line.
      restic_lines.insert(restic_lines.end(), call.lines.begin(), call.lines.end());
      if (call.status != 0 && !failed_call) failed_call = std::move(call);
    }
    for (const auto& file : m_picked) compare(file, restic_lines);
    files::remove_path(target);
    // Files that differ come first as they say the most, then a failed restic call, even if the
    // compared files match. Of 5 picked files with 2 changed meanwhile and 3 equal, the drill
    // passes if restic ended with 0; with 1 missing, the cause says "1 von 5".
    if (!m_result.files.empty()) {
      fail(std::to_string(m_result.files.size()) + " von " + std::to_string(m_picked.size()) +
               " Dateien stimmen nicht mit dem Snapshot " + m_result.snapshot + " überein",
           restic_lines);
    } else if (failed_call) {
      fail(status_text("restore", *failed_call), failed_call->lines);
    } else if (m_result.compared.empty()) {
      m_result.result = Result::nothing;  // every file changed while it was read back
    } else {
      m_result.result = Result::passed;
    }
  }

  // Puts a file into m_result.files when it is missing or differs; one that changed on disk leaves
  // the result untouched.
  void compare(const SnapshotFile& file, const std::vector<std::string>& restic_lines) {
    const Platform platform = m_settings.platform;
    const fs::path copy =
        files::utf8_path(restored_path(files::utf8_text(m_settings.target), file.path, platform));
    const fs::path live = files::utf8_path(*live_of(file.path));
    const auto copied = files::file_facts(copy) ? sha256_of(copy) : std::nullopt;
    // The live file is hashed before its facts are read, so a change made during the hashing shows
    // in the facts.
    const auto now = sha256_of(live);
    // A live file that changed while it was read, or can no longer be read, proves nothing.
    const auto facts = files::file_facts(live);
    // Size and modification time must equal those noted when the file was picked. On Linux the
    // change time is compared too if both sides have it, which catches a rewrite that put the
    // modification time back.
    const bool same = facts && facts->size == file.facts.size &&
                      facts->mtime_ns == file.facts.mtime_ns &&
                      (platform != Platform::linux || !file.facts.ctime_ns || !facts->ctime_ns ||
                       *facts->ctime_ns == *file.facts.ctime_ns);
    // This comes before the test for a missing copy, so a file that changed is not reported even
    // when restic did not restore it.
    if (!now || !same) {
      logging::service().debug("Wiederherstellungsprobe: {} hat sich eben geändert; nicht verglichen.",
                               text::printable(file.path));
      return;
    }
    if (!copied) {
      std::string said;
      // The search uses the printable form, as restic's lines are kept the way the log shows them;
      // the last line that names the file wins.
      for (const auto& line : restic_lines)
        if (line.find(text::printable(file.path)) != std::string::npos) said = line;
      m_result.files.push_back(text::printable(file.path) + " nicht wiederhergestellt" +
                               (said.empty() ? "" : ": " + said));
      return;
    }
    // A file that differs still counts as compared, with its bytes; one that was not restored does
    // not.
    m_result.compared.push_back(text::printable(file.path));
    m_result.bytes += file.facts.size;
    if (*copied != *now)
      m_result.files.push_back(text::printable(file.path) + " weicht ab (Snapshot sha256 " + *copied +
                               ", Datei sha256 " + *now + ")");
  }

  // The live file of a snapshot's path. restic names what lies under a relative source path
  // by that path without its leading "./" and "../": "../data/a" is "/data/a" in the
  // snapshot.
  std::optional<std::string> live_of(const std::string& path) const {
    // With the source "../data" stored as "/data", the snapshot's "/data/a" gives "../data" plus
    // "/a", that is "../data/a".
    for (const auto& [in_snapshot, source] : m_relative) {
      if (path == in_snapshot) return source;
      // The slash after the prefix is required, so "/database/x" does not match "/data".
      if (path.size() > in_snapshot.size() && path.compare(0, in_snapshot.size(), in_snapshot) == 0 &&
          path[in_snapshot.size()] == '/') {
        std::string rest = path.substr(in_snapshot.size());
        if (m_settings.platform == Platform::windows) std::replace(rest.begin(), rest.end(), '/', '\\');
        return source + rest;
      }
    }
    // Whatever lies under no relative source is translated by live_path() alone.
    return live_path(path, m_settings.platform);
  }

  // Pairs each relative source's name inside the snapshot with the source as the record has it,
  // for live_of().
  static std::vector<std::pair<std::string, std::string>> relative_sources(const RepoRecord& repo,
                                                                          Platform platform) {
    std::vector<std::pair<std::string, std::string>> sources;
    for (const auto& source : backup_paths(repo, platform)) {
      if (files::utf8_path(source).is_absolute()) continue;
      std::string name = source;
      if (platform == Platform::windows) std::replace(name.begin(), name.end(), '\\', '/');
      // Leading parts are cut repeatedly and in any mix: "./../data/" becomes "data" and is stored
      // as "/data".
      for (;;) {
        if (name.rfind("./", 0) == 0) name.erase(0, 2);
        else if (name.rfind("../", 0) == 0) name.erase(0, 3);
        else break;
      }
      while (!name.empty() && name.back() == '/') name.pop_back();
      // A source such as "." or "../" leaves no name to use as a prefix, so it gets no pair.
      if (name.empty() || name == "." || name == "..") continue;
      sources.emplace_back("/" + name, source);
    }
    return sources;
  }

  // Members are initialised in the order declared, and m_relative is built from m_repo and
  // m_settings, so these two must stay ahead of it.
  const RepoRecord& m_repo;
  const DrillSettings& m_settings;
  const std::vector<std::pair<std::string, std::string>> m_relative =
      relative_sources(m_repo, m_settings.platform);
  const std::chrono::steady_clock::time_point m_started;
  DrillResult m_result;
  std::string m_id;
  std::vector<SnapshotFile> m_picked;
};

}  // namespace

// restic applies --latest to each group of host and paths, so the list can hold several snapshots,
// one for each set of paths that contains the record's; newest() then chooses among them.
std::vector<std::string> drill_snapshots_command(const RepoRecord& repo, Platform platform,
                                                 const std::string& host) {
  std::vector<std::string> args = {"snapshots", "-r", repo.url(), "--json", "--host", host,
                                   "--latest", "1"};
  for (const auto& path : snapshot_paths(repo, platform)) {
    args.push_back("--path");
    args.push_back(path);
  }
  return restic_command(repo, platform, args);
}

// The references that Drill keeps are valid throughout, since the object lives only for this one
// call.
DrillResult run_drill(const RepoRecord& repo, const DrillSettings& settings) {
  return Drill(repo, settings).run();
}

}  // namespace app
