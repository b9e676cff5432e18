// app/monitor/health.cpp: what each run and the overdue alarm mean for a record's health, and
// the news of it to the subscribers.
#include "app/monitor/health.h"

#include "app/redact.h"
#include "logging/logging.h"
#include "text/printable.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace app {
namespace {

// A limit in hours as a duration; every limit is at most MAX_OVERDUE_HOURS, so the
// conversion cannot overflow.
std::chrono::seconds limit_of(double hours) {
  return std::chrono::seconds(static_cast<long long>(std::min(hours, MAX_OVERDUE_HOURS) * 3600));
}

std::string utc_time_text(TimePoint at) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S} UTC",
                     fmt::gmtime(std::chrono::system_clock::to_time_t(at)));
}

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::optional<double> alerts_overdue_hours(const Json& config) {
  auto alerts = config.find("ALERTS");
  if (alerts == config.end() || !alerts->is_object()) return std::nullopt;
  auto value = alerts->find("OVERDUE_AFTER_HOURS");
  if (value == alerts->end()) return std::nullopt;
  return overdue_hours(*value);
}

std::optional<double> overdue_limit_hours(const RepoRecord& repo, const Json& config) {
  if (auto own = repo.overdue_after_hours(); own && !std::isnan(*own)) return own;
  if (auto all = alerts_overdue_hours(config); all && !std::isnan(*all)) return all;
  const double minutes = repo.interval();
  if (!scheduler::repeats(minutes)) return std::nullopt;
  return std::min((2 * minutes + 60) / 60, MAX_OVERDUE_HOURS);
}

// One watched record: its key, names and limit, and whether an overdue found at start-up
// waits for the first run.
struct Health::Watched {
  Json record;  // a copy: the view below reads it
  RepoKey key;
  std::string name;
  std::optional<double> limit_hours;
  // Already overdue at start-up: its mail is due after the first run unless it succeeds, or
  // at held_until (start-up plus the limit) when that run has not ended by then.
  bool held = false;
  TimePoint held_until{};
  bool overdue = false;
};

Health::Health(const Json& config, const Records& records, Subscribers subscribers,
               std::shared_ptr<StateFile> state, std::shared_ptr<scheduler::TimeSource> time,
               std::function<TimePoint()> wall_clock)
    : m_watch_overdue(state != nullptr),
      m_state(state ? std::move(state) : std::make_shared<StateFile>()),
      m_wall(wall_clock ? std::move(wall_clock) : [] { return std::chrono::system_clock::now(); }),
      m_time(time ? std::move(time) : scheduler::real_time()) {
  const TimePoint now = m_wall();
  for (const ConfiguredRecord& record : records) {
    if (m_watched.size() <= record.index) m_watched.resize(record.index + 1);
    if (!record.valid()) continue;
    const RepoRecord& repo = record.repo;
    auto watched = std::make_unique<Watched>();
    watched->record = repo.document();
    watched->name = repo.name();
    watched->key = state_key(record.index, repo);
    if (m_watch_overdue) watched->limit_hours = overdue_limit_hours(repo, config);
    m_watched[record.index] = std::move(watched);
  }
  std::vector<HealthEvent> known;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    for (std::size_t i = 0; i < m_watched.size(); ++i) {
      if (!m_watched[i]) continue;
      Watched& watched = *m_watched[i];
      bool unique = true;
      for (const auto& other : m_watched)
        if (other && other.get() != &watched && other->key.url == watched.key.url &&
            other->key.name == watched.key.name)
          unique = false;
      m_state->adopt(watched.key, unique, now);
      const RepoState state_now = state_of(watched, now);
      if (watched.limit_hours) {
        auto limit = limit_of(*watched.limit_hours);
        // Overdue already: shown so at once, and mailed after the first run.
        watched.held = state_now.last_success.value_or(state_now.watched_since) + limit <= now;
        watched.overdue = watched.held;
        watched.held_until = now + limit;
      }
      known.push_back(event_locked(HealthChange::known, i, watched, state_now));
    }
    m_subscribers = std::move(subscribers);
    if (m_watch_overdue) {
      m_timer = std::make_unique<scheduler::Timer>([this] { alarm(); }, m_time);
      arm_locked(now);
    }
  }
  tell(m_subscribers, known);
}

Health::~Health() {
  // Taken out under the lock, which the timer's own thread reads it under, and ended
  // without it, since a check under way needs the lock to finish.
  std::unique_ptr<scheduler::Timer> timer;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    timer = std::move(m_timer);
  }
  timer.reset();
}

void Health::subscribe(std::shared_ptr<HealthSubscriber> subscriber) {
  std::vector<HealthEvent> known;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    const TimePoint now = m_wall();
    for (std::size_t i = 0; i < m_watched.size(); ++i)
      if (m_watched[i])
        known.push_back(event_locked(HealthChange::known, i, *m_watched[i],
                                     state_of(*m_watched[i], now)));
    m_subscribers.push_back(subscriber);
  }
  tell({subscriber}, known);
}

// With the lock held: the facts of `watched` for the subscribers.
HealthEvent Health::event_locked(HealthChange change, std::size_t index, const Watched& watched,
                                 const RepoState& state) {
  HealthEvent event;
  event.change = change;
  event.index = index;
  event.record = watched.record;
  event.health = {watched.overdue, state.last_success};
  event.state = state;
  event.limit_hours = watched.limit_hours;
  event.sequence = ++m_sequence;
  return event;
}

void Health::run_started(std::size_t index, const RepoRecord& repo) {
  HealthEvent event;
  Subscribers subscribers;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    subscribers = m_subscribers;
    if (index < m_watched.size() && m_watched[index]) {
      const Watched& watched = *m_watched[index];
      event = event_locked(HealthChange::run_started, index, watched,
                           state_of(watched, m_wall()));
    } else {
      event.change = HealthChange::run_started;
      event.index = index;
      event.sequence = ++m_sequence;
    }
    event.record = repo.document();
  }
  tell(subscribers, {event});
}

void Health::run_ended(std::size_t index, const RepoRecord& repo, const RunOutcome& outcome) {
  HealthEvent event;
  Subscribers subscribers;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    subscribers = m_subscribers;
    if (index >= m_watched.size() || !m_watched[index]) {
      event.change = HealthChange::run_ended;
      event.index = index;
      event.sequence = ++m_sequence;
    } else if (outcome.result == RunResult::stopped) {
      const Watched& watched = *m_watched[index];
      event = event_locked(HealthChange::run_ended, index, watched, state_of(watched, m_wall()));
    } else {
      Watched& watched = *m_watched[index];
      watched.held = false;
      const TimePoint now = m_wall();
      RepoState state = state_of(watched, now);
      bool failure_due = false, recovered = false, incomplete_due = false;
      const int failures_before = state.failure_streak;
      if (made_backup(outcome.result)) {
        recovered = (state.failure_streak > 0 && state.failure_mail) || state.overdue_mail;
        if (outcome.result == RunResult::incomplete) {
          // Like a failure streak: due when the streak starts or what is left out changes,
          // then once a day.
          ++state.incomplete_streak;
          auto missing = sorted(outcome.missing_paths);
          auto unreadable = sorted(outcome.unreadable_files);
          const bool same = state.incomplete_mail && missing == state.incomplete_missing &&
                            unreadable == state.incomplete_unreadable;
          if (!same || now - *state.incomplete_mail >= REMINDER_INTERVAL) {
            incomplete_due = true;
            state.incomplete_mail = now;
            state.incomplete_missing = std::move(missing);
            state.incomplete_unreadable = std::move(unreadable);
          }
        } else {
          state.incomplete_streak = 0;
          state.incomplete_mail.reset();
          state.incomplete_missing.clear();
          state.incomplete_unreadable.clear();
        }
        state.last_success = outcome.ended;
        state.failure_streak = 0;
        state.failure_mail.reset();
        state.overdue_mail.reset();
        watched.overdue = false;
      } else {
        ++state.failure_streak;
        if (!state.failure_mail || now - *state.failure_mail >= REMINDER_INTERVAL) {
          failure_due = true;
          state.failure_mail = now;
        }
      }
      m_state->put(watched.key, state);
      arm_locked(now);
      event = event_locked(HealthChange::run_ended, index, watched, state);
      event.failure_due = failure_due;
      event.recovered = recovered;
      event.failures_before = failures_before;
      event.incomplete_due = incomplete_due;
    }
    event.record = repo.document();
    event.outcome = outcome;
  }
  tell(subscribers, {event});
}

std::optional<RecordHealth> Health::health(std::size_t index) const {
  std::lock_guard<std::mutex> guard(m_lock);
  if (index >= m_watched.size() || !m_watched[index]) return std::nullopt;
  const Watched& watched = *m_watched[index];
  return RecordHealth{watched.overdue, state_of(watched, m_wall()).last_success};
}

// The alarm's check.
void Health::alarm() {
  std::vector<HealthEvent> events;
  Subscribers subscribers;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    subscribers = m_subscribers;
    const TimePoint now = m_wall();
    for (std::size_t i = 0; i < m_watched.size(); ++i) {
      auto& entry = m_watched[i];
      if (entry && entry->held && entry->held_until <= now) entry->held = false;
      if (!entry || !entry->limit_hours || entry->held) continue;
      Watched& watched = *entry;
      RepoState state = state_of(watched, now);
      const auto limit = limit_of(*watched.limit_hours);
      if (state.last_success.value_or(state.watched_since) + limit > now) continue;
      const bool became = !watched.overdue;
      watched.overdue = true;
      const bool due = !state.overdue_mail || now - *state.overdue_mail >= REMINDER_INTERVAL;
      if (due) {
        state.overdue_mail = now;
        m_state->put(watched.key, state);
      }
      if (!became && !due) continue;
      HealthEvent event = event_locked(HealthChange::overdue, i, watched, state);
      event.became_overdue = became;
      event.overdue_due = due;
      events.push_back(std::move(event));
    }
    arm_locked(now);
  }
  tell(subscribers, events);
}

// With the lock held: the remembered state of `watched`, a time after `now` counted as `now`
// (a clock that was wrong when it was written would silence the alarm and the reminders).
RepoState Health::state_of(const Watched& watched, TimePoint now) const {
  RepoState state = m_state->get(watched.key, now);
  bool changed = false;
  const auto at_most_now = [&](std::optional<TimePoint>& at, const char* what) {
    if (!at || *at <= now) return;
    logging::service().debug("Repo {}: {} {} liegt in der Zukunft und gilt als jetzt.",
                             text::printable(watched.name), what, utc_time_text(*at));
    at = now;
    changed = true;
  };
  std::optional<TimePoint> since = state.watched_since;
  at_most_now(since, "watched_since");
  state.watched_since = *since;
  at_most_now(state.last_success, "last_success");
  at_most_now(state.failure_mail, "failure_mail");
  at_most_now(state.overdue_mail, "overdue_mail");
  at_most_now(state.incomplete_mail, "incomplete_mail");
  if (changed) m_state->put(watched.key, state);
  return state;
}

// With the lock held: the timer at the earliest time something may become due.
void Health::arm_locked(TimePoint now) {
  if (!m_timer) return;
  auto next = TimePoint::max();
  for (const auto& entry : m_watched) {
    if (!entry || !entry->limit_hours) continue;
    if (entry->held) {
      next = std::min(next, entry->held_until);
      continue;
    }
    const RepoState state = state_of(*entry, now);
    const auto limit = limit_of(*entry->limit_hours);
    auto due = state.last_success.value_or(state.watched_since) + limit;
    if (due <= now) due = state.overdue_mail ? *state.overdue_mail + REMINDER_INTERVAL : now;
    next = std::min(next, due);
  }
  if (next == TimePoint::max()) {
    m_timer->set_at(scheduler::Clock::time_point::max());
    return;
  }
  const auto from_now = std::max(next - now, TimePoint::duration::zero());
  m_timer->set_at(m_time->now() + std::chrono::duration_cast<scheduler::Clock::duration>(from_now));
}

// Without the lock: each subscriber hears of every event, in the order they were decided.
void Health::tell(const Subscribers& subscribers, const std::vector<HealthEvent>& events) const {
  for (const HealthEvent& event : events)
    for (const auto& subscriber : subscribers) subscriber->health_changed(event);
}

}  // namespace app
