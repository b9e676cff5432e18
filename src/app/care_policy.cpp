// app/care_policy.cpp: RETENTION, PRUNE and LOCK_WAIT_MINUTES checked as a whole.
#include "app/care_policy.h"

#include "text/notation.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

namespace app {
namespace {

using Json = nlohmann::ordered_json;

// One refusal of an object: its problem, thrown inside this file only.
class Refused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Joins KEEP_KEYS for the refusal texts, so that a message names the same keys that retention()
// accepts.
std::string keep_list() {
  std::string list;
  for (const char* key : KEEP_KEYS) list += (list.empty() ? "" : ", ") + std::string(key);
  return list;
}

std::string value_of(const Json& value) { return text::to_notation(value); }

// A whole number from 1 to MAX_KEEP; 7.0 counts as whole, 1.5 and "7" do not.
std::optional<long long> keep_count(const Json& value) {
  if (value.is_number_integer()) {
    // is_number_integer() holds for unsigned values too, so these are told apart here: a number
    // beyond the signed range is compared unsigned and cannot turn negative.
    if (value.is_number_unsigned()) {
      const auto count = value.get<unsigned long long>();
      if (count < 1 || count > static_cast<unsigned long long>(MAX_KEEP)) return std::nullopt;
      return static_cast<long long>(count);
    }
    const auto count = value.get<long long>();
    if (count < 1 || count > MAX_KEEP) return std::nullopt;
    return count;
  }
  if (value.is_number_float()) {
    const double count = value.get<double>();
    // The range is tested before the cast, because converting a double that does not fit into long
    // long is undefined.
    if (!std::isfinite(count) || std::floor(count) != count || count < 1 || count > MAX_KEEP)
      return std::nullopt;
    return static_cast<long long>(count);
  }
  return std::nullopt;
}

// Shared by all four objects; `where` is the name of the object, which the message puts before the
// key. A number out of range and a value of another type both fall through to the same refusal.
// 0.5 is taken as half an hour, 0 is refused.
double interval_hours(const Json& value, const std::string& where) {
  if (value.is_number()) {
    const double hours = value.get<double>();
    if (std::isfinite(hours) && hours > 0 && hours <= MAX_CARE_INTERVAL_HOURS) return hours;
  }
  throw Refused(fmt::format("{}.INTERVAL_HOURS {} wird nicht angenommen (erlaubt: eine Zahl von "
                            "Stunden größer als 0 und höchstens {:g})",
                            where, value_of(value), MAX_CARE_INTERVAL_HOURS));
}

// Works in two passes: first every key must be known, then the rules are read. The first fault
// ends it with Refused, which policy_of turns into a problem, so a half-read policy never gets
// out.
RetentionPolicy retention(const Json& value) {
  const std::string allowed = "ein Objekt mit mindestens einem von " + keep_list() +
                              " (ganze Zahlen von 1 bis " + std::to_string(MAX_KEEP) +
                              ") und INTERVAL_HOURS";
  if (!value.is_object())
    throw Refused("RETENTION " + value_of(value) + " wird nicht angenommen (erlaubt: " +
                  allowed + ")");
  // A misspelt rule such as KEEP_DAYLY must be refused, not ignored: the policy would otherwise
  // lack a rule that the record asks for, and forget would keep fewer snapshots.
  for (const auto& [key, member] : value.items()) {
    const bool known = key == "INTERVAL_HOURS" ||
                       std::find_if(std::begin(KEEP_KEYS), std::end(KEEP_KEYS), [&](const char* k) {
                         return key == k;
                       }) != std::end(KEEP_KEYS);
    if (!known)
      throw Refused("RETENTION." + key + " ist kein bekannter Schlüssel (erlaubt: " +
                    keep_list() + ", INTERVAL_HOURS)");
  }
  RetentionPolicy policy;
  // Walks KEEP_KEYS, not the record, so that the order of the rules does not depend on how the
  // record was written.
  for (const char* key : KEEP_KEYS) {
    auto member = value.find(key);
    if (member == value.end()) continue;
    // A rule given as null is refused here like any other value that is no number; only a missing
    // key is passed over.
    auto count = keep_count(*member);
    if (!count)
      throw Refused(std::string("RETENTION.") + key + " " + value_of(*member) +
                    " wird nicht angenommen (erlaubt: eine ganze Zahl von 1 bis " +
                    std::to_string(MAX_KEEP) + ")");
    policy.keep.emplace_back(key, *count);
  }
  // An object with INTERVAL_HOURS alone passes the key check and ends here.
  if (policy.keep.empty())
    throw Refused("RETENTION " + value_of(value) + " nennt keine Regel (erlaubt: " + allowed +
                  ")");
  // Without the key, the default of 24 hours from RetentionPolicy stays.
  if (auto hours = value.find("INTERVAL_HOURS"); hours != value.end())
    policy.interval_hours = interval_hours(*hours, "RETENTION");
  return policy;
}

// restic's --max-unused: a percentage up to 100, a size in bytes with an optional unit
// (k, m, g, t), or "unlimited".
bool max_unused_form(const std::string& text) {
  if (text == "unlimited") return true;
  if (text.empty()) return false;
  std::size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  // A number must come first, so "%", "G" and "-1" are refused.
  if (digits == 0) return false;
  const std::string rest = text.substr(digits);
  // Digits alone are a size in bytes.
  if (rest.empty()) return true;
  if (rest.size() == 1 && std::string("kKmMgGtT").find(rest[0]) != std::string::npos) return true;
  // Reading four digits at most keeps stoll from throwing on a very long number. "5%" passes,
  // "250%" is refused.
  if (rest == "%") return std::stoll(text.substr(0, std::min<std::size_t>(digits, 4))) <= 100;
  // The length test demands at least one character between point and percent sign, so "5.%" is
  // refused.
  if (rest.front() == '.' && rest.back() == '%' && rest.size() > 2) {
    const std::string fraction = rest.substr(1, rest.size() - 2);
    if (!std::all_of(fraction.begin(), fraction.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      return false;
    // Only the percent sign is cut off before the number is read: "2.5%" gives 2.5 and passes,
    // "100.5%" does not.
    return std::stod(text.substr(0, text.size() - 1)) <= 100;
  }
  return false;
}

// Checks the object by itself; that a prune also needs a retention is added by the caller in
// care_policies.
PrunePolicy prune(const Json& value) {
  const std::string allowed =
      "ein Objekt mit INTERVAL_HOURS und, wenn gewünscht, MAX_UNUSED wie \"5%\" oder \"1G\"";
  if (!value.is_object())
    throw Refused("PRUNE " + value_of(value) + " wird nicht angenommen (erlaubt: " + allowed + ")");
  for (const auto& [key, member] : value.items())
    if (key != "INTERVAL_HOURS" && key != "MAX_UNUSED")
      throw Refused("PRUNE." + key + " ist kein bekannter Schlüssel (erlaubt: INTERVAL_HOURS, "
                    "MAX_UNUSED)");
  auto hours = value.find("INTERVAL_HOURS");
  // Unlike in RETENTION, the interval has no default, so a record must state it.
  if (hours == value.end())
    throw Refused("PRUNE " + value_of(value) + " nennt kein INTERVAL_HOURS (erlaubt: " + allowed +
                  ")");
  PrunePolicy policy;
  policy.interval_hours = interval_hours(*hours, "PRUNE");
  if (auto unused = value.find("MAX_UNUSED"); unused != value.end()) {
    // The type is tested first, since get<std::string>() throws an exception of the JSON library
    // on another type, and policy_of catches only Refused. A null is refused too; only a missing
    // key leaves the default "5%".
    if (!unused->is_string() || !max_unused_form(unused->get<std::string>()))
      throw Refused("PRUNE.MAX_UNUSED " + value_of(*unused) +
                    " wird nicht angenommen (erlaubt: Text wie \"5%\", \"1G\" oder "
                    "\"unlimited\", wie restic --max-unused ihn liest)");
    policy.max_unused = unused->get<std::string>();
  }
  return policy;
}

// A whole number from `low` to `high`, or nullopt (7.0 counts as whole, 1.5 and "7" do not).
std::optional<long long> whole_number(const Json& value, long long low, long long high) {
  // Must come before the signed case, because is_number_integer() is true for unsigned values as
  // well. The comparison with `high` is made unsigned, before the cast: 18446744073709551615 would
  // otherwise become -1. This relies on `high` not being negative.
  if (value.is_number_unsigned()) {
    const auto n = value.get<unsigned long long>();
    if (n > static_cast<unsigned long long>(high)) return std::nullopt;
    return static_cast<long long>(n) >= low ? std::optional<long long>(static_cast<long long>(n))
                                            : std::nullopt;
  }
  if (value.is_number_integer()) {
    const auto n = value.get<long long>();
    return n >= low && n <= high ? std::optional<long long>(n) : std::nullopt;
  }
  if (value.is_number_float()) {
    const double n = value.get<double>();
    // As in keep_count, the bounds are tested before the cast to long long.
    if (!std::isfinite(n) || std::floor(n) != n || n < static_cast<double>(low) ||
        n > static_cast<double>(high))
      return std::nullopt;
    return static_cast<long long>(n);
  }
  return std::nullopt;
}

// Turns the nullopt of whole_number into a refusal. `where` is the full name of the member, such
// as "CHECK.READ_DATA_DAYS", and the bounds go into the message as they were tested.
long long whole_member(const Json& value, const std::string& where, long long low, long long high) {
  auto n = whole_number(value, low, high);
  if (!n)
    throw Refused(fmt::format("{} {} wird nicht angenommen (erlaubt: ganze Zahlen von {} bis {})",
                              where, value_of(value), low, high));
  return *n;
}

// The checks common to CHECK and RESTORE_DRILL: an object of `keys`, with INTERVAL_HOURS.
double interval_of_object(const Json& value, const std::string& name,
                          std::initializer_list<const char*> keys) {
  // The list for the messages is built from the same `keys` that are tested below, so a new key
  // needs adding in the caller's list only.
  std::string list;
  for (const char* key : keys) list += (list.empty() ? "" : ", ") + std::string(key);
  if (!value.is_object())
    throw Refused(name + " " + value_of(value) + " wird nicht angenommen (erlaubt: ein Objekt mit " +
                  list + ")");
  for (const auto& [key, member] : value.items())
    if (std::find_if(keys.begin(), keys.end(), [&](const char* k) { return key == k; }) ==
        keys.end())
      throw Refused(name + "." + key + " ist kein bekannter Schlüssel (erlaubt: " + list + ")");
  auto hours = value.find("INTERVAL_HOURS");
  if (hours == value.end())
    throw Refused(name + " " + value_of(value) + " nennt kein INTERVAL_HOURS (erlaubt: ein Objekt mit " +
                  list + ")");
  return interval_hours(*hours, name);
}

CheckPolicy check(const Json& value) {
  CheckPolicy policy;
  // Comes first because it also proves that the value is an object with known keys, which the
  // lookup below relies on.
  policy.interval_hours = interval_of_object(value, "CHECK", {"INTERVAL_HOURS", "READ_DATA_DAYS"});
  // A null here counts as absent and leaves a check of the structure only.
  if (auto days = value.find("READ_DATA_DAYS"); days != value.end() && !days->is_null())
    policy.read_data_days =
        static_cast<int>(whole_member(*days, "CHECK.READ_DATA_DAYS", 1, MAX_READ_DATA_DAYS));
  return policy;
}

DrillPolicy drill(const Json& value) {
  DrillPolicy policy;
  policy.interval_hours =
      interval_of_object(value, "RESTORE_DRILL", {"INTERVAL_HOURS", "FILES", "MAX_MB"});
  // Unlike READ_DATA_DAYS, a null FILES or MAX_MB is refused, not read as absent. A missing one
  // keeps the default of DrillPolicy. The cast to int loses nothing, as the value is at most
  // MAX_DRILL_FILES.
  if (auto files = value.find("FILES"); files != value.end())
    policy.files = static_cast<int>(whole_member(*files, "RESTORE_DRILL.FILES", 1, MAX_DRILL_FILES));
  if (auto mb = value.find("MAX_MB"); mb != value.end())
    policy.max_mb = whole_member(*mb, "RESTORE_DRILL.MAX_MB", 1, MAX_DRILL_MAX_MB);
  return policy;
}

// The policy that `read` makes of the record's `key`; absent or null: none. A refusal is one
// problem: its reason, then `consequence`.
template <typename Read>
auto policy_of(const Json& record, const char* key, Read read, const char* consequence,
               std::vector<std::string>& problems) -> std::optional<decltype(read(record))> {
  const auto value = record.find(key);
  if (value == record.end() || value->is_null()) return std::nullopt;
  // Only Refused becomes a problem; another exception passes through to the caller. The readers
  // therefore test a value's type before they read it.
  try {
    return read(*value);
  } catch (const Refused& refused) {
    // The reason has no full stop of its own and `consequence` ends with one, so both make a
    // single sentence.
    problems.push_back(std::string(refused.what()) + "; " + consequence);
    return std::nullopt;
  }
}

}  // namespace

CarePolicies care_policies(const RepoRecord& repo) {
  CarePolicies policies;
  const Json& record = repo.document();
  // A record that is no object asks for no care and gives no problem.
  if (!record.is_object()) return policies;
  auto& problems = policies.problems;
  // Has to be read before PRUNE, whose reader below looks at policies.retention.
  policies.retention = policy_of(record, "RETENTION", retention,
                                 "für dieses Repository werden keine Snapshots entfernt.", problems);
  policies.prune = policy_of(
      record, "PRUNE",
      [&](const Json& value) {
        // The object's own faults are found first, so a malformed PRUNE reports those and not the
        // lack of a retention. One refusal is thrown at most, hence one problem.
        PrunePolicy policy = prune(value);
        // This holds when RETENTION is absent and also when it was refused; in the second case the
        // record gets two problems, one for each key.
        if (!policies.retention)
          throw Refused("PRUNE ohne gültige RETENTION wird nicht angenommen (prune folgt einem "
                        "forget nach RETENTION)");
        return policy;
      },
      "für dieses Repository läuft kein prune.", problems);
  policies.check =
      policy_of(record, "CHECK", check, "für dieses Repository läuft keine Prüfung.", problems);
  policies.drill = policy_of(record, "RESTORE_DRILL", drill,
                             "für dieses Repository läuft keine Wiederherstellungsprobe.", problems);
  return policies;
}

// The result holds option and count as separate arguments, two for each rule, in the order of
// policy.keep: KEEP_LAST 2 and KEEP_DAILY 7 give "--keep-last", "2", "--keep-daily", "7". A policy
// without rules gives none; retention() never returns such a one.
std::vector<std::string> forget_arguments(const RetentionPolicy& policy) {
  std::vector<std::string> arguments;
  for (const auto& [key, count] : policy.keep) {
    // KEEP_DAILY -> --keep-daily
    std::string option = "--";
    for (char c : std::string(key)) option += c == '_' ? '-' : static_cast<char>(std::tolower(c));
    arguments.push_back(option);
    arguments.push_back(std::to_string(count));
  }
  return arguments;
}

std::string rule_text(const RetentionPolicy& policy) {
  std::string text;
  for (const auto& [key, count] : policy.keep)
    text += (text.empty() ? "" : ", ") + key + " " + std::to_string(count);
  return text;
}

LockWaitSetting lock_wait_setting(const Json& config) {
  LockWaitSetting setting;
  if (!config.is_object()) return setting;
  auto value = config.find("LOCK_WAIT_MINUTES");
  if (value == config.end() || value->is_null()) return setting;
  if (value->is_number()) {
    const double minutes = value->get<double>();
    // Both ends are allowed: 0 means no waiting and 1440 a whole day. Infinite values and NaN go
    // on to the refusal below.
    if (std::isfinite(minutes) && minutes >= 0 && minutes <= MAX_LOCK_WAIT_MINUTES) {
      // Rounded to whole seconds: 0.5 minutes are 30 seconds, while 0.005 minutes come to 0.3
      // seconds and so to 0, which is no waiting.
      setting.limit = std::chrono::seconds(static_cast<long long>(std::llround(minutes * 60)));
      return setting;
    }
  }
  // Reached by a number out of range and by a value of another type, such as the text "5". The
  // limit has not been touched and is still 0, as the message says.
  setting.problem = fmt::format(
      "LOCK_WAIT_MINUTES {} wird nicht angenommen (erlaubt: eine Zahl von Minuten von 0 bis "
      "{:g}); auf Sperren anderer Prozesse wird nicht gewartet.",
      value_of(*value), MAX_LOCK_WAIT_MINUTES);
  return setting;
}

}  // namespace app
