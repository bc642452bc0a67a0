// Wall-clock times as the state, the journals and the API write them: RFC 3339 with
// nanoseconds (trailing zeros dropped) and the zone offset; the unset time is year 1 UTC.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zv {

struct Time {
  static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t sec = kZeroSec;                            // seconds since the Unix epoch
  int32_t nsec = 0;                                  // 0..999999999

  static Time now();
  static Time fromUnix(int64_t s, int32_t ns = 0) { return Time{s, ns}; }
  bool isZero() const { return sec == kZeroSec && nsec == 0; }
  Time addSeconds(int64_t s) const { return Time{sec + s, nsec}; }
  Time addHours(int64_t h) const { return addSeconds(h * 3600); }
  // Seconds from `o` to this time, fractional.
  double since(const Time& o) const { return double(sec - o.sec) + double(nsec - o.nsec) / 1e9; }
  auto operator<=>(const Time&) const = default;
};

// Testing seam for the clock: when set, Time::now() answers this function's value.
void setClockForTests(Time (*fn)());

// "2026-12-14T05:44:07.123456789+03:00" in the local zone; zero time -> "0001-01-01T00:00:00Z".
std::string formatRFC3339(const Time& t);
// Same, in UTC with "Z".
std::string formatRFC3339UTC(const Time& t);
// Accepts any RFC 3339 form (fraction optional, "Z" or an offset).
std::optional<Time> parseRFC3339(std::string_view s);
// Local calendar pieces.
struct LocalTm {
  int year, month, day, hour, minute, second;
};
LocalTm localTime(const Time& t);

}  // namespace zv
