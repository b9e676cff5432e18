// app/monitor/heartbeat.cpp: the ping URLs, the failure text and the pings themselves.
#include "app/monitor/heartbeat.h"

#include "app/settings.h"
#include "logging/logging.h"
#include "text/utf8.h"

#include <exception>
#include <functional>
#include <memory>
#include <utility>

namespace app {
namespace {

// Turns the start and end of each backup run into HTTPS requests to an outside watcher.
// make_heartbeat_listener settles one optional URL per record at start-up; after that, run events
// enter through health_changed, which leads to the choice of suffix and body, and post hands the
// request to the queue, whose thread carries it out in ping through send_ping. The URL list is
// looked up by a record's position and stays fixed, the failure flags belong to the queue's
// thread, and m_ending is how the destructor reaches a transfer under way.
bool is_https(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() <= scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

// The watcher's answer is not read; a body that keeps coming is cut off by the deadline.
size_t discard(char* /*data*/, size_t size, size_t count, void* /*user*/) { return size * count; }

// A ping URL of the top level or of a record, or nullopt with an ERROR when it is unusable.
std::optional<std::string> usable(std::optional<std::string> url, const std::string& owner) {
  // An unset URL passes through silently, since leaving it out is no mistake; only a set one with
  // another scheme is logged.
  if (!url || is_https(*url)) return url;
  logging::service().error(
      "{}: HEARTBEAT_URL muss mit https:// beginnen; es werden keine Heartbeats gesendet.", owner);
  return std::nullopt;
}

std::optional<std::string> top_level_base(const Json& config) {
  auto it = config.find("HEARTBEAT_URL");
  if (it == config.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    logging::service().error(
        "HEARTBEAT_URL muss Text sein, ist aber {}; es werden keine Heartbeats gesendet.",
        it->type_name());
    return std::nullopt;
  }
  return usable(it->get<std::string>(), "Konfiguration");
}

}  // namespace

// Host "Büro-PC" and name "Fotos 2024" give "b-ro-pc-fotos-2024": the first byte of "ü" becomes
// "-" and its second is skipped. Different names can share a slug, as "a b" and "a-b" do.
std::string heartbeat_slug(std::string_view host, std::string_view repo_name) {
  std::string slug;
  std::string whole = std::string(host) + "-" + std::string(repo_name);
  for (char c : whole) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) == 0x80) continue;  // a UTF-8 continuation: its character has its "-"
    if (c >= 'A' && c <= 'Z')
      slug += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      slug += c;
    else
      slug += '-';
  }
  return slug;
}

std::optional<std::string> ping_url(const RepoRecord& repo, const std::optional<std::string>& base,
                                    std::string_view host) {
  // The record's own URL wins before base and host are looked at, so it still works when the
  // host's name could not be found.
  if (auto own = repo.heartbeat_url()) return own;
  if (!base) return std::nullopt;
  std::string url = *base;
  if (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/" + heartbeat_slug(host, repo.name());
}

std::string failure_body(const RunOutcome& outcome) {
  std::string body = outcome.failure.empty() ? "Backup fehlgeschlagen." : outcome.failure;
  body += "\n";
  if (outcome.exit_status)
    body += "Exit-Status von restic: " + std::to_string(*outcome.exit_status) + " (" +
            exit_status_meaning(*outcome.exit_status) + ")\n";
  if (!outcome.stderr_tail.empty()) {
    body += "Letzte Fehlerausgabe von restic:\n";
    for (const auto& line : outcome.stderr_tail) body += line + "\n";
  }
  // Cutting comes last, so that the limit covers the whole text and the end of the error lines is
  // what goes first.
  body.resize(text::utf8_cut(body, FAILURE_BODY_LIMIT));
  return body;
}

net::Deadline ping_deadline() {
  net::Deadline deadline;
  deadline.connect = std::chrono::seconds(5);
  deadline.total = std::chrono::seconds(10);
  return deadline;
}

// libcurl's progress callback: a non-zero answer ends the transfer.
int cancelled(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

void send_ping(const Ping& ping, const net::Deadline& deadline, const std::atomic<bool>* cancel) {
  net::Handle handle("https", deadline);
  const std::string agent = std::string(APP_NAME) + "/" + std::string(APP_VERSION);
  // libcurl keeps only a pointer to a header list, so this owner must hold it until perform() has
  // returned.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  handle.set(CURLOPT_URL, ping.url.c_str(), "URL");
  handle.set(CURLOPT_USERAGENT, agent.c_str(), "USERAGENT");
  handle.set(CURLOPT_WRITEFUNCTION, discard, "WRITEFUNCTION");
  if (cancel) {
    handle.set(CURLOPT_XFERINFOFUNCTION, cancelled, "XFERINFOFUNCTION");
    handle.set(CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(cancel), "XFERINFODATA");
    // libcurl calls the progress function only with NOPROGRESS at 0; without this line, cancel
    // would have no effect.
    handle.set(CURLOPT_NOPROGRESS, 0L, "NOPROGRESS");
  }
  if (!ping.body.empty()) {
    // Without a header of its own, libcurl would label the POST as form data.
    headers.reset(curl_slist_append(nullptr, "Content-Type: text/plain; charset=utf-8"));
    handle.set(CURLOPT_HTTPHEADER, headers.get(), "HTTPHEADER");
    // Setting POSTFIELDS makes the request a POST. The bytes are not copied, so ping.body must
    // outlive the transfer; the explicit size lets it hold any byte.
    handle.set(CURLOPT_POSTFIELDS, ping.body.data(), "POSTFIELDS");
    handle.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ping.body.size()),
               "POSTFIELDSIZE");
  }
  if (CURLcode rc = handle.perform(); rc != CURLE_OK) throw HeartbeatError(handle.describe(rc));
  // Anything but 2xx is a ping not taken; a redirect is not followed, so that the ping's
  // key never travels to another host.
  if (long status = handle.response_code(); status < 200 || status > 299)
    throw HeartbeatError("der Empfänger antwortete mit HTTP-Status " + std::to_string(status));
}

HeartbeatListener::HeartbeatListener(std::vector<std::optional<std::string>> urls,
                                     net::Deadline deadline)
    : m_urls(std::move(urls)), m_deadline(deadline), m_failing(m_urls.size(), false) {}

// The flag is set before the members are destroyed, so that the transfer the queue's end waits for
// sees it and stops early.
HeartbeatListener::~HeartbeatListener() { m_ending = true; }

void HeartbeatListener::health_changed(const HealthEvent& event) {
  if (event.change == HealthChange::run_started)
    run_started(event.index, event.repo());
  else if (event.change == HealthChange::run_ended && event.outcome)
    run_ended(event.index, event.repo(), *event.outcome);
}

void HeartbeatListener::run_started(std::size_t index, const RepoRecord& repo) {
  if (index >= m_urls.size() || !m_urls[index]) return;
  post(index, repo, {*m_urls[index] + "/start", {}});
}

void HeartbeatListener::run_ended(std::size_t index, const RepoRecord& repo,
                                  const RunOutcome& outcome) {
  // A stopped run leaves its "/start" without a closing ping.
  if (index >= m_urls.size() || !m_urls[index] || outcome.result == RunResult::stopped) return;
  if (made_backup(outcome.result))
    post(index, repo, {*m_urls[index], {}});
  else
    post(index, repo, {*m_urls[index] + "/fail", failure_body(outcome)});
}

void HeartbeatListener::flush() { m_queue.drain(); }

void HeartbeatListener::post(std::size_t index, const RepoRecord& repo, Ping ping) {
  // The task owns copies of the name and the ping, because the caller's record and event may be
  // gone when it runs.
  m_queue.post([this, index, name = repo.name(), ping = std::move(ping)] {
    this->ping(index, name, ping);
  });
}

void HeartbeatListener::ping(std::size_t index, const std::string& name, const Ping& ping) {
  // Empty text stands for success from here on, which is why an exception without a message gets a
  // substitute text.
  std::string failure;
  try {
    send_ping(ping, m_deadline, &m_ending);
  } catch (const std::exception& e) {
    failure = e.what();
    if (failure.empty()) failure = "unbekannter Fehler";
  }
  // A ping cut short by the listener's end is no news of the watcher.
  if (m_ending) return;
  // Only a change of state is logged: results of ok, failed, failed, ok give one ERROR at the
  // second ping and one INFO at the fourth.
  const bool was_failing = m_failing[index];
  m_failing[index] = !failure.empty();
  if (!failure.empty() && !was_failing)
    logging::service().error("Heartbeat für Repo {} nicht angekommen: {}", name, failure);
  else if (failure.empty() && was_failing)
    logging::service().info("Heartbeat für Repo {} kommt wieder an.", name);
}

std::shared_ptr<HeartbeatListener> make_heartbeat_listener(
    const Json& config, const Records& records, const std::function<std::string()>& host) {
  std::optional<std::string> base = top_level_base(config);
  std::string host_name;
  if (base) {
    try {
      host_name = host();
    } catch (const std::exception& e) {
      // Without the host's name every machine of a fleet would ping the same checks.
      logging::service().error("{}; es werden keine Heartbeats an HEARTBEAT_URL gesendet.",
                               e.what());
      // Dropping the base leaves the records that have a URL of their own unaffected.
      base.reset();
    }
  }
  std::vector<std::optional<std::string>> urls;
  bool any = false;
  for (const ConfiguredRecord& record : records) {
    const RepoRecord& repo = record.repo;
    std::optional<std::string> url;
    try {
      url = usable(ping_url(repo, base, host_name), "Repo " + repo.name());
    } catch (const ConfigError& e) {
      logging::service().error("{}; es werden keine Heartbeats gesendet.", e.what());
    }
    any = any || url.has_value();
    // An unusable URL is stored as nullopt rather than skipped, because the listener finds a
    // record's URL by its position.
    urls.push_back(std::move(url));
  }
  if (!any) return nullptr;
  return std::make_shared<HeartbeatListener>(std::move(urls));
}

}  // namespace app
