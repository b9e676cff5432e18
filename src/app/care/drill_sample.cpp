// app/care/drill_sample.cpp: reservoir sampling over restic's listing, and the path forms.
#include "app/care/drill_sample.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace app {
namespace {

// Draws a random sample of files from a stream of listing nodes while holding only a bounded
// number of them, and turns a snapshot's path into its live, pattern and restored forms. offer()
// passes a node to candidate(), which tests type, size, pattern and recorded times before it asks
// the m_live callback for the file's present facts. What passes is counted in m_seen and may enter
// m_kept. Times are compared as nanoseconds since 1970, which rfc3339_ns builds from the two
// helpers here. picked() belongs after the last offer(), because it empties m_kept.
bool digits(std::string_view text, std::size_t at, std::size_t n, int& value) {
  if (at + n > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// Days since 1970-01-01 of a civil date (H. Hinnant's days_from_civil).
std::int64_t days_from_civil(int y, int m, int d) {
  // January and February count to the year before, so that a leap day is the last day of its year
  // and shifts no later month. 2027-01-04 becomes y 2026, era 5, yoe 26, doy 309, doe 9805 and so
  // day 20822.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr std::string_view GLOB = "[]*?\\";

}  // namespace

std::optional<std::int64_t> rfc3339_ns(std::string_view t) {
  int year, month, day, hour, minute, second;
  // The length test stands before the first direct index, so t[4] to t[16] exist; digits() checks
  // its own range.
  if (!digits(t, 0, 4, year) || t.size() < 19 || t[4] != '-' || !digits(t, 5, 2, month) ||
      t[7] != '-' || !digits(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't') ||
      !digits(t, 11, 2, hour) || t[13] != ':' || !digits(t, 14, 2, minute) || t[16] != ':' ||
      !digits(t, 17, 2, second))
    return std::nullopt;
  // Second 60 admits a leap second, which then counts as the first second of the next minute.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  std::size_t at = 19;
  std::int64_t fraction = 0;
  if (at < t.size() && t[at] == '.') {
    ++at;
    int places = 0;
    // Places after the ninth are read past but dropped, so the fraction is cut, not rounded.
    for (; at < t.size() && t[at] >= '0' && t[at] <= '9'; ++at, ++places)
      if (places < 9) fraction = fraction * 10 + (t[at] - '0');
    if (places == 0) return std::nullopt;
    // Fills up to nine places: ".5" becomes 500000000.
    for (; places < 9; ++places) fraction *= 10;
  }
  std::int64_t offset = 0;
  if (at < t.size() && (t[at] == 'Z' || t[at] == 'z')) {
    ++at;
  } else if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
    int oh, om;
    // at still points to the sign. The bound on at + 3 must come before the colon is read there.
    if (!digits(t, at + 1, 2, oh) || at + 3 >= t.size() || t[at + 3] != ':' ||
        !digits(t, at + 4, 2, om))
      return std::nullopt;
    // The offset is subtracted below: 21:38:18+01:00 is 20:38:18 in UTC.
    offset = (t[at] == '-' ? -1 : 1) * (oh * 3600LL + om * 60LL);
    at += 6;
  } else {
    return std::nullopt;
  }
  // Text after the zone makes the whole time invalid.
  if (at != t.size()) return std::nullopt;
  const std::int64_t seconds =
      days_from_civil(year, month, day) * 86400 + hour * 3600LL + minute * 60LL + second - offset;
  // Nanoseconds in 64 bits reach from 1677 to 2262; a time beyond is none that a live file has.
  constexpr std::int64_t LIMIT = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (seconds > LIMIT || seconds < -LIMIT) return std::nullopt;
  // The fraction is added before 1970 too, since seconds is then the whole second below:
  // 23:59:59.5 on 1969-12-31 gives -1000000000 + 500000000.
  return seconds * 1'000'000'000 + fraction;
}

std::optional<std::string> live_path(const std::string& path, Platform platform) {
  if (platform != Platform::windows) return path;
  // "/C/Users/x" -> "C:\Users\x"; "/C" -> "C:\".
  if (path.size() < 2 || path[0] != '/' || !std::isalpha(static_cast<unsigned char>(path[1])) ||
      (path.size() > 2 && path[2] != '/'))
    return std::nullopt;
  // A bare drive gets its slash here, because on Windows "C:" alone means the current directory of
  // that drive, not its root.
  std::string live = std::string(1, path[1]) + ":" + (path.size() > 2 ? path.substr(2) : "/");
  std::replace(live.begin(), live.end(), '/', '\\');
  return live;
}

std::optional<std::string> include_pattern(const std::string& path, Platform platform) {
  if (platform == Platform::windows) {
    if (path.find_first_of(GLOB) != std::string::npos) return std::nullopt;
    return path;
  }
  std::string pattern;
  pattern.reserve(path.size());
  for (char c : path) {
    // "/a[1].txt" becomes "/a\[1\].txt".
    if (GLOB.find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

std::string restored_path(const std::string& target, const std::string& path, Platform platform) {
  const char separator = platform == Platform::windows ? '\\' : '/';
  std::string joined = target;
  while (!joined.empty() && joined.size() > 1 && joined.back() == separator) joined.pop_back();
  std::size_t at = 0;
  while (at < path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    // Empty parts are skipped, so the leading slash doubles no separator: "/tmp/d/" and
    // "/home/x/a.txt" give "/tmp/d/home/x/a.txt". A drive becomes a directory of its own below the
    // target.
    if (end > at) joined += separator + path.substr(at, end - at);
    at = end + 1;
  }
  return joined;
}

// A negative number of files counts as 0, and offer() then keeps nothing.
DrillSample::DrillSample(int files, long long max_bytes, Platform platform, LiveFacts live,
                         std::uint64_t seed)
    : m_files(static_cast<std::size_t>(std::max(files, 0))),
      m_max_bytes(max_bytes),
      m_platform(platform),
      m_live(std::move(live)),
      m_random(seed) {
  m_kept.reserve(m_files);
}

std::optional<SnapshotFile> DrillSample::candidate(const nlohmann::json& node) const {
  if (!node.is_object()) return std::nullopt;
  // A member of another type than restic writes is no file, never an exception.
  const auto type = node.find("type");
  if (type == node.end() || !type->is_string() || type->get_ref<const std::string&>() != "file")
    return std::nullopt;
  const auto path = node.find("path");
  const auto size = node.find("size");
  const auto mtime = node.find("mtime");
  if (path == node.end() || !path->is_string() || size == node.end() ||
      !size->is_number_unsigned() || mtime == node.end() || !mtime->is_string())
    return std::nullopt;
  const auto bytes = size->get<std::uint64_t>();
  // An empty file proves no pack of the repository.
  if (bytes == 0 || bytes > static_cast<std::uint64_t>(m_max_bytes)) return std::nullopt;
  SnapshotFile file{path->get<std::string>(), {bytes, 0, std::nullopt}};
  // Only whether a pattern exists matters here; the pattern itself is dropped.
  if (!include_pattern(file.path, m_platform)) return std::nullopt;
  auto mtime_ns = rfc3339_ns(mtime->get<std::string>());
  if (!mtime_ns) return std::nullopt;
  file.facts.mtime_ns = *mtime_ns;
  // A change time that is missing or unreadable stays nullopt, and the comparison below is then
  // left out instead of refusing the file.
  if (auto ctime = node.find("ctime"); ctime != node.end() && ctime->is_string())
    file.facts.ctime_ns = rfc3339_ns(ctime->get<std::string>());
  // The live file is asked last, so that a node refused by its recorded values alone costs no
  // lookup.
  const auto now = m_live(file.path);
  if (!now || now->size != file.facts.size || now->mtime_ns != file.facts.mtime_ns)
    return std::nullopt;
  // Content written and the modification time put back shows in the change time.
  if (m_platform == Platform::linux && file.facts.ctime_ns && now->ctime_ns &&
      *now->ctime_ns != *file.facts.ctime_ns)
    return std::nullopt;
  return file;
}

void DrillSample::offer(const nlohmann::json& node) {
  if (m_files == 0) return;
  auto file = candidate(node);
  if (!file) return;
  // Counted before the draw, whose range must include this file.
  ++m_seen;
  if (m_kept.size() < m_files) {
    m_kept.push_back(std::move(*file));
    return;
  }
  // Algorithm R: the i-th file replaces one of the kept with the chance files/i.
  std::uniform_int_distribution<std::uint64_t> slot(0, m_seen - 1);
  // One draw settles both whether the file enters and whose place it takes: with 20 files wanted,
  // the 100th draws from 0 to 99 and enters on 0 to 19.
  const std::uint64_t at = slot(m_random);
  if (at < m_files) m_kept[at] = std::move(*file);
}

std::vector<SnapshotFile> DrillSample::picked() {
  // The shuffle comes before the size limit, so that a place in the listing gives no advantage
  // when the sum runs full.
  std::shuffle(m_kept.begin(), m_kept.end(), m_random);
  std::vector<SnapshotFile> fit;
  long long sum = 0;
  for (auto& file : m_kept) {
    // A file too large for the rest is passed over and smaller ones may still follow: with a limit
    // of 100, sizes 60, 50, 30 give 60 and 30. The first always fits, since candidate() refuses a
    // file above the limit.
    if (sum + static_cast<long long>(file.facts.size) > m_max_bytes) continue;
    sum += static_cast<long long>(file.facts.size);
    fit.push_back(std::move(file));
  }
  // Its entries are moved from by now. m_seen stays, so eligible() still answers afterwards.
  m_kept.clear();
  return fit;
}

}  // namespace app
