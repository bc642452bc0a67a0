/*
 * Adds up the bytes in the sites' access logs per day and domain, reading just what was appended
 * since the previous scan. scanTraffic copies the list of logs under stateMu, takes each log's
 * stored offset, lets countLog read on from there and merges the result into trafficByDay under
 * statsMu. countLog gives lines that lie whole in its buffer to parseWhole and lines split between
 * reads to LogLineParser, so a rule changed in one must change in the other. logDay turns the raw
 * dates into the keys that pruneTraffic later ages out.
 */
#include "monitoring/traffic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <vector>

#include <fmt/core.h>

#include "core/files.h"
#include "core/locks.h"
#include "core/paths.h"
#include "core/state.h"
#include "monitoring/stats.h"

namespace zv {

namespace {

bool blankChar(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n';
}

// Reads p[0] and p[1] unchecked, so callers test the length first; v keeps its old value when this
// fails.
bool twoDigits(const char* p, int& v) {
  if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9') return false;
  v = (p[0] - '0') * 10 + (p[1] - '0');
  return true;
}

std::optional<std::chrono::year_month_day> parseKey(std::string_view k) {
  int c, y2, m, d;
  // The size test stands first because the later operands index up to k[9]. The year is built from
  // two pairs: "2026" gives 20 and 26, hence 20 * 100 + 26.
  if (k.size() != 10 || k[4] != '-' || k[7] != '-' || !twoDigits(&k[0], c) ||
      !twoDigits(&k[2], y2) || !twoDigits(&k[5], m) || !twoDigits(&k[8], d))
    return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(c * 100 + y2), std::chrono::month(unsigned(m)),
                                  std::chrono::day(unsigned(d))};
  // Digits in the right places are not enough: "2026-02-30" gets this far and is dropped here.
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

std::string keyOf(std::chrono::year_month_day ymd) {
  // The zero padding makes the string order of the keys equal their date order.
  return fmt::format("{:04d}-{:02d}-{:02d}", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()));
}

}  // namespace

std::string siteLogPath(const std::string& user, const std::string& domain,
                        const std::string& kind) {
  return siteLogDir(user) + "/" + domain + "." + kind + ".log";
}

std::optional<std::string> logDay(std::string_view s) {
  static constexpr const char* months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                           "jul", "aug", "sep", "oct", "nov", "dec"};
  int d, c, y2;
  if (s.size() != 11 || s[2] != '/' || s[6] != '/' || !twoDigits(&s[0], d) ||
      !twoDigits(&s[7], c) || !twoDigits(&s[9], y2))
    return std::nullopt;
  int m = 0;
  for (int i = 0; i < 12 && !m; i++) {
    bool same = true;
    // Setting bit 0x20 lowers an ASCII letter, so "Oct", "OCT" and "oct" all match.
    for (int j = 0; j < 3; j++) same = same && (s[3 + j] | 0x20) == months[i][j];
    if (same) m = i + 1;
  }
  if (!m) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(c * 100 + y2), std::chrono::month(unsigned(m)),
                                  std::chrono::day(unsigned(d))};
  if (!ymd.ok()) return std::nullopt;
  return keyOf(ymd);
}

void LogLineParser::reset() {
  *this = LogLineParser();
}

// Pieces must come in line order and without the line feed. The date and the quoted part are
// tracked independently over the same bytes, so either may be cut anywhere.
void LogLineParser::feed(const char* p, size_t n) {
  if (bracket_ < 0) {
    if (auto* b = static_cast<const char*>(std::memchr(p, '[', n))) {
      bracket_ = len_ + (b - p);
      // May be 0 when "[" ends the piece. After a piece ending in "[05/O" four bytes are stored,
      // and the next call takes the other seven.
      size_t take = std::min<size_t>(n - size_t(b - p) - 1, 11);
      std::memcpy(date_, b + 1, take);
      dateN_ = int(take);
    }
  } else if (dateN_ < 11) {
    size_t take = std::min<size_t>(n, size_t(11 - dateN_));
    std::memcpy(date_ + dateN_, p, take);
    dateN_ += int(take);
  }
  size_t i = 0;
  while (i < n && quote_ != kDone) {
    if (quote_ == kSeekQuote) {
      auto* q = static_cast<const char*>(std::memchr(p + i, '"', n - i));
      if (!q) break;
      i = size_t(q - p) + 1;
      quote_ = kQuoteSeen;
    } else if (quote_ == kQuoteSeen) {
      // Not consumed when it is no blank: it may itself be the quote we are looking for.
      if (p[i] == ' ') {
        quote_ = kFields;
        i++;
      } else {
        // In `"" 200 512` the first quote is followed by another quote; leaving that one unread
        // lets the search find it, and 200 and 512 become fields one and two.
        quote_ = kSeekQuote;
      }
    } else {
      char c = p[i++];
      if (blankChar(c)) {
        if (inField_) {
          inField_ = false;
          if (field_ == 2) quote_ = kDone;
        }
        continue;
      }
      if (!inField_) {
        inField_ = true;
        field_++;
      }
      if (field_ != 2) continue;
      // Nineteen digits at most come to 9999999999999999999, which still fits in uint64_t; a
      // twentieth makes the number invalid instead of wrapping around.
      if (c >= '0' && c <= '9' && digits_ < 19) {
        num_ = num_ * 10 + uint64_t(c - '0');
        digits_++;
      } else {
        numOK_ = false;
      }
    }
  }
  len_ += int64_t(n);
}

std::optional<LogLineParser::Counted> LogLineParser::finish() {
  std::optional<Counted> out;
  // A second field that runs up to the end of the line counts too, as field_ goes up when a field
  // starts.
  if (bracket_ >= 0 && dateN_ == 11 && field_ >= 2) {
    out.emplace();
    std::memcpy(out->date.data(), date_, 11);
    // A field that is no plain number, such as "-", or one above INT64_MAX counts as 0 bytes; the
    // line itself remains valid.
    out->bytes = numOK_ && num_ <= uint64_t(INT64_MAX) ? int64_t(num_) : 0;
  }
  // Runs for rejected lines as well, so that nothing of them leaks into the next one.
  reset();
  return out;
}

namespace {

// The same rules as LogLineParser for a line that is whole in memory: the common case, and
// worth its own straight-line code because every byte of every log goes through here.
bool parseWhole(const char* p, size_t n, const char*& date, int64_t& bytes) {
  const char* end = p + n;
  auto* b = static_cast<const char*>(std::memchr(p, '[', n));
  // Twelve is the "[" plus the 11 bytes of the date; the caller may then read 11 bytes from `date`
  // without a check.
  if (!b || end - b < 12) return false;
  date = b + 1;
  const char* q = p;
  for (;;) {
    q = static_cast<const char*>(std::memchr(q, '"', size_t(end - q)));
    if (!q) return false;
    if (q + 1 < end && q[1] == ' ') break;
    q++;
  }
  const char* s = q + 2;
  while (s < end && blankChar(*s)) s++;
  if (s == end) return false;
  while (s < end && !blankChar(*s)) s++;
  while (s < end && blankChar(*s)) s++;
  if (s == end) return false;
  uint64_t num = 0;
  int digits = 0;
  bool ok = true;
  for (; s < end && !blankChar(*s); s++) {
    if (*s >= '0' && *s <= '9' && digits < 19) {
      num = num * 10 + uint64_t(*s - '0');
      digits++;
    } else {
      ok = false;
    }
  }
  bytes = ok && num <= uint64_t(INT64_MAX) ? int64_t(num) : 0;
  return true;
}

}  // namespace

std::optional<std::pair<std::string, int64_t>> parseLogLine(std::string_view line) {
  const char* date;
  int64_t bytes;
  if (!parseWhole(line.data(), line.size(), date, bytes)) return std::nullopt;
  auto day = logDay(std::string_view(date, 11));
  if (!day) return std::nullopt;
  return std::make_pair(*day, bytes);
}

LogCount countLog(int fd, int64_t offset) {
  LogCount out;
  struct stat st {};
  // Handing back the given offset lets the next scan resume at the same place.
  if (::fstat(fd, &st) != 0) return LogCount{offset, {}};
  // Fixed once: lines appended while counting are left for the next scan.
  const int64_t size = st.st_size;
  if (size < offset) offset = 0;  // rotated or truncated: count it again from its start
  out.offset = offset;

  // Consecutive lines nearly always share their day: remember the last one.
  std::array<char, 11> lastRaw{};
  // Points into out.days; std::map nodes do not move on insertion, so it stays valid as days are
  // added.
  int64_t* lastSlot = nullptr;

  std::vector<char> buf(65536);
  LogLineParser parser;  // for a line that spans two reads
  bool spanning = false;
  auto add = [&](const char* date, int64_t bytes) {
    if (!lastSlot || std::memcmp(date, lastRaw.data(), 11) != 0) {
      auto day = logDay(std::string_view(date, 11));
      // A bad date leaves the remembered day alone, so lastRaw and lastSlot still belong together.
      if (!day) return;
      lastSlot = &out.days[*day];
      std::memcpy(lastRaw.data(), date, 11);
    }
    *lastSlot += bytes;
  };
  int64_t pos = offset;
  while (pos < size) {
    ssize_t n =
        ::pread(fd, buf.data(), size_t(std::min<int64_t>(int64_t(buf.size()), size - pos)), pos);
    if (n < 0 && errno == EINTR) continue;
    // An error or a file that has shrunk ends the count; out.offset then still points just past
    // the last complete line.
    if (n <= 0) break;
    const char* p = buf.data();
    const char* end = p + n;
    while (p < end) {
      auto* nl = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
      if (!nl) {
        // If no line feed follows in a later read, the parser is dropped with this tail and
        // out.offset stays at the start of the line, so the next scan reads it whole.
        parser.feed(p, size_t(end - p));
        spanning = true;
        break;
      }
      if (spanning) {
        parser.feed(p, size_t(nl - p));
        spanning = false;
        if (auto c = parser.finish()) add(c->date.data(), c->bytes);
      } else {
        const char* date;
        int64_t bytes;
        if (parseWhole(p, size_t(nl - p), date, bytes)) add(date, bytes);
      }
      p = nl + 1;
      // Moves past each complete line, counted or not, so a malformed one is not read again. With
      // pos 65536 and the line feed at buffer index 99 it becomes 65636.
      out.offset = pos + (p - buf.data());
    }
    pos += n;
  }
  return out;
}

std::string localToday() {
  LocalTm t = localTime(Time::now());
  return fmt::format("{:04d}-{:02d}-{:02d}", t.year, t.month, t.day);
}

std::string dayBefore(const std::string& day, int back) {
  auto ymd = parseKey(day);
  if (!ymd) return day;
  // Going through sys_days carries over months and years: one day before "2026-03-01" is
  // "2026-02-28".
  return keyOf(std::chrono::year_month_day(std::chrono::sys_days(*ymd) - std::chrono::days(back)));
}

void pruneTraffic(std::map<std::string, std::map<std::string, int64_t>>& traffic,
                  const std::string& today) {
  auto t = parseKey(today);
  // Without a valid reference day nothing is removed.
  if (!t) return;
  auto oldest = std::chrono::sys_days(*t) - std::chrono::days(400);
  std::erase_if(traffic, [&](const auto& kv) {
    auto d = parseKey(kv.first);
    // A day exactly 400 days back is kept.
    return !d || std::chrono::sys_days(*d) < oldest;
  });
}

void scanTraffic() {
  std::vector<std::pair<std::string, std::string>> logs;  // domain, access-log path
  {
    // Held just for copying names, so neither file access nor statsMu is waited for under it. A
    // site whose owner is not among the users adds no log.
    std::scoped_lock lk(stateMu);
    for (const Site& s : state.Sites)
      for (const SiteUser& u : state.Users)
        if (u.Name == s.User) {
          logs.emplace_back(s.Domain, siteLogPath(u.Name, s.Domain, "access"));
          break;
        }
  }
  const std::string today = localToday();
  for (const auto& [domain, path] : logs) {
    // Only root can put anything into the logs' folder; refusing links and special files all
    // the same keeps a mistake there from stalling the scan or counting another file.
    int fd = ::open(P(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      continue;
    }
    int64_t offset = 0;
    {
      std::scoped_lock lk(statsMu);
      if (auto it = logOffsets.find(path); it != logOffsets.end()) offset = it->second;
    }
    LogCount c = countLog(fd, offset);
    ::close(fd);
    std::scoped_lock lk(statsMu);
    // The offset and its bytes are stored under one lock, so other holders of statsMu never see
    // one without the other.
    logOffsets[path] = c.offset;
    for (const auto& [day, bytes] : c.days) trafficByDay[day][domain] += bytes;
    pruneTraffic(trafficByDay, today);
  }
}

}  // namespace zv
