// app/monitor/heartbeat.h: pings to an outside watcher around each backup run (the ping protocol of
// Healthchecks: GET {url}/start, GET {url}, POST {url}/fail), so that a machine whose backups
// stop, or that stays off, is noticed elsewhere.
#pragma once

#include "app/config.h"
#include "app/monitor/health.h"
#include "app/repo_record.h"
#include "app/run_outcome.h"
#include "net/handle.h"
#include "scheduler/task_queue.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace app {

// A ping the watcher did not take; the message says why (the transfer's failure or the HTTP
// status), never the ping URL, whose path is the watcher's key.
class HeartbeatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The largest failure text a ping carries, in bytes.
inline constexpr std::size_t FAILURE_BODY_LIMIT = 10 * 1024;

// The check name of a record under a shared base URL: "{host}-{repo_name}" in lower case,
// every character outside a-z0-9 made "-" (a character of several UTF-8 bytes gives one).
std::string heartbeat_slug(std::string_view host, std::string_view repo_name);

// The ping URL of `repo`: its own HEARTBEAT_URL as it is; otherwise, with a top-level `base`,
// `base` + "/" + heartbeat_slug(host, name) (a "/" that ends `base` is not doubled); nullopt
// when neither is set. Throws ConfigError when the record's HEARTBEAT_URL is not text.
std::optional<std::string> ping_url(const RepoRecord& repo, const std::optional<std::string>& base,
                                    std::string_view host);

// The body of a failure ping: what failed, restic's exit status and its meaning, the last
// lines of restic's standard error; at most FAILURE_BODY_LIMIT bytes, cut at a character's
// boundary. The outcome's texts are free of secrets already.
std::string failure_body(const RunOutcome& outcome);

// One request to the watcher.
struct Ping {
  std::string url;
  std::string body;  // sent by POST as UTF-8 text; empty: a GET
};

// The limits of one ping: 5 s to connect, 10 s in all, so that a watcher that is down or
// slow holds a run for moments only.
net::Deadline ping_deadline();

// Sends `ping` over HTTPS with the process's TLS policy; when `cancel` is given and becomes
// true, the transfer ends early as failed. Throws HeartbeatError when the
// transfer fails or the watcher answers with an HTTP status outside 200-299; a redirect is
// such an answer and is not followed.
void send_ping(const Ping& ping, const net::Deadline& deadline = ping_deadline(),
               const std::atomic<bool>* cancel = nullptr);

// Pings each record's URL at the start of its runs (GET {url}/start), after a run that made
// a backup (GET {url}, incomplete ones too) and after a failed run (POST {url}/fail with
// failure_body()). A run that the service's own stop ended sends nothing more: the watcher
// hears from the next start. A ping that fails is logged at ERROR once per streak of failed
// pings of that record, and its end at INFO; nothing is thrown.
//
// The pings go out from a queue of their own, one after another in the order the runs asked
// for them, each within its deadline: a watcher that is slow or never answers delays no
// backup, no report and no stop. The end of the listener drops the pings not sent yet and
// cuts short the one under way. It hears of the runs as a subscriber of the records' health.
// Thread-safe: runs of several records may call at once.
class HeartbeatListener : public HealthSubscriber {
 public:
  // `urls[i]` is the ping URL of REPOSITORIES[i]; nullopt: that record is not pinged.
  explicit HeartbeatListener(std::vector<std::optional<std::string>> urls,
                             net::Deadline deadline = ping_deadline());
  ~HeartbeatListener() override;

  // The runs' starts and ends; every other change is passed over.
  void health_changed(const HealthEvent& event) override;

  void run_started(std::size_t index, const RepoRecord& repo);
  void run_ended(std::size_t index, const RepoRecord& repo, const RunOutcome& outcome);

  // Waits until the pings asked for so far have been sent or have failed.
  void flush();

 private:
  void post(std::size_t index, const RepoRecord& repo, Ping ping);
  void ping(std::size_t index, const std::string& name, const Ping& ping);  // the queue's thread

  const std::vector<std::optional<std::string>> m_urls;
  const net::Deadline m_deadline;
  std::vector<bool> m_failing;  // by record: the last ping failed; the queue's thread only
  std::atomic<bool> m_ending{false};
  scheduler::TaskQueue m_queue;  // last: ended first, while the members above still live
};

// The heartbeat listener of `config`, for its `records`: nullptr when neither the top level nor any record sets
// HEARTBEAT_URL. `host` (the machine's name) is asked for only when a top-level base URL is
// set; when it throws, the base is not used. A record whose HEARTBEAT_URL is not text or not
// an https:// URL is not pinged, and a top-level HEARTBEAT_URL that is not such text is not
// used; each of these is logged at ERROR.
std::shared_ptr<HeartbeatListener> make_heartbeat_listener(
    const Json& config, const Records& records, const std::function<std::string()>& host);

}  // namespace app
