/*
 * Converts between seconds since the epoch and calendar text by integer arithmetic, asking the
 * system for just the current time and the local zone's offset. Formatting adds the offset to the
 * seconds and splits the sum as if it were UTC; parsing subtracts the offset, so a parsed Time
 * counts UTC seconds. The clock can be replaced through an atomic pointer that Time::now reads on
 * every call.
 */
#include "core/timeutil.h"

#include <atomic>
#include <ctime>

namespace zv {

namespace {

std::atomic<Time (*)()> clockFn{nullptr};

// Days since 1970-01-01 for a proleptic Gregorian date, and back (any year).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that a leap day comes last: January and February belong to
  // the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  // Day of the March-based year, from 0: 1 March gives 2 / 5 + 1 - 1 = 0, 1 April gives 155 / 5 +
  // 1 - 1 = 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  // The leap days gathered in doe are taken out before the division by 365; left in, they would
  // push days late in the era into a following year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = int64_t(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Rounds down where C++ division rounds toward zero. For -1 second it gives day -1, which leaves
// civil a remainder of 86399, so the result is 23:59:59 on 1969-12-31.
int64_t floorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Offset of the local zone from UTC at that moment, in seconds.
long localOffset(int64_t sec) {
  time_t t = time_t(sec);
  struct tm tm {};
  if (!localtime_r(&t, &tm)) return 0;
  return tm.tm_gmtoff;
}

// The calendar date and clock time of a count of seconds since the epoch in some zone.
LocalTm civil(int64_t local) {
  int64_t days = floorDiv(local, 86400);
  int64_t rem = local - days * 86400;
  int64_t y;
  unsigned mo, d;
  civilFromDays(days, y, mo, d);
  return LocalTm{int(y), int(mo), int(d), int(rem / 3600), int(rem / 60 % 60), int(rem % 60)};
}

std::string format(const Time& t, long offset) {
  const LocalTm c = civil(t.sec + offset);
  char buf[80];
  int n = snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                   c.minute, c.second);
  std::string s(buf, size_t(n));
  if (t.nsec != 0) {
    char frac[16];
    snprintf(frac, sizeof frac, "%09d", t.nsec);
    // Nanoseconds are padded to nine digits before the zeros at the end go: 120000000 becomes .12,
    // and 5000 becomes .000005.
    std::string f(frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += '.';
    s += f;
  }
  if (offset == 0) {
    s += 'Z';
  } else {
    char sign = offset < 0 ? '-' : '+';
    long a = offset < 0 ? -offset : offset;
    snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, a / 3600, a / 60 % 60);
    s += buf;
  }
  return s;
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

void setClockForTests(Time (*fn)()) {
  clockFn.store(fn);
}

Time Time::now() {
  if (auto fn = clockFn.load()) return fn();
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time{int64_t(ts.tv_sec), int32_t(ts.tv_nsec)};
}

std::string formatRFC3339(const Time& t) {
  // Answered before the local offset is applied, which could move the unset time to another hour
  // or year.
  if (t.isZero()) return "0001-01-01T00:00:00Z";
  return format(t, localOffset(t.sec));
}

std::string formatRFC3339UTC(const Time& t) {
  return format(t, 0);
}

std::optional<Time> parseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The length test stands before the first s[4], so the fixed positions up to 18 can be read
  // without further checks.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || se > 59) return std::nullopt;
  static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > mdays[mo - 1] || (mo == 2 && d == 29 && !leap)) return std::nullopt;
  size_t i = 19;
  int32_t nsec = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    size_t start = i;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Nine digits count: scale falls to 0 after the ninth, and later digits are passed over. For
      // .25 the sum is 200000000 + 50000000.
      if (scale > 0) nsec += int32_t((s[i] - '0') * scale);
      scale /= 10;
      i++;
    }
    if (i == start) return std::nullopt;
  }
  if (i >= s.size()) return std::nullopt;
  long offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    i++;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !digits(s, i + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = (oh * 3600L + om * 60L) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  int64_t sec = daysFromCivil(y, unsigned(mo), unsigned(d)) * 86400 + h * 3600 + mi * 60 + se;
  // Local time ahead of UTC has a positive offset, so it is subtracted: 03:00:00+03:00 is midnight
  // UTC.
  return Time{sec - offset, nsec};
}

LocalTm localTime(const Time& t) {
  return civil(t.sec + localOffset(t.sec));
}

}  // namespace zv
