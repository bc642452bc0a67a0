#include "monitoring/readers.h"

#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <cerrno>
#include <charconv>
#include <cmath>
#include "core/names.h"

namespace zv {

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Splits at white space into at most `max` fields; returns how many were found.
template <size_t N>
size_t fields(std::string_view s, std::array<std::string_view, N>& out) {
  // The pieces are views into s and last only as long as its text. Slots beyond the returned count
  // are left untouched.
  size_t n = 0, i = 0;
  while (n < N) {
    while (i < s.size() && isBlank(s[i])) i++;
    if (i >= s.size()) break;
    size_t j = i;
    while (j < s.size() && !isBlank(s[j])) j++;
    out[n++] = s.substr(i, j - i);
    i = j;
  }
  return n;
}

uint64_t toU64(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole piece must be a number: "12kB" gives 0, not 12, and so does a value too large for 64
  // bits.
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

double toDouble(std::string_view s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars also accepts "inf" and "nan", which must not reach the averages.
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return 0;
  return v;
}

}  // namespace

std::string readProcFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is repeated; any other error ends the loop and keeps what was
    // read before it.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

CPUTimes parseCPUTimes(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  // Later columns hold guest time, which the kernel already includes in the user counters, so
  // adding them would count it twice. "cpu 100 0 50 800 50 0 0 0" gives total 1000 and idle 800 +
  // 50 = 850.
  std::array<std::string_view, 9> f;  // the label and at most eight counters
  size_t n = fields(line, f);
  if (n < 2) return {};
  uint64_t c[8] = {};
  for (size_t i = 1; i < n; i++) c[i - 1] = toU64(f[i]);
  CPUTimes t;
  for (uint64_t v : c) t.total += v;
  t.idle = c[3] + c[4];
  return t;
}

MemInfo parseMemInfo(std::string_view text) {
  MemInfo m;
  for (std::string_view line : splitLines(text)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    if (key != "MemTotal" && key != "MemAvailable") continue;
    std::array<std::string_view, 1> f;
    // The file gives KiB: "2048 kB" becomes 2048 * 1024 = 2097152 bytes.
    uint64_t kib = fields(line.substr(colon + 1), f) ? toU64(f[0]) : 0;
    (key == "MemTotal" ? m.total : m.available) = kib * 1024;
  }
  return m;
}

NetBytes parseNetBytes(std::string_view text) {
  NetBytes b;
  const auto lines = splitLines(text);
  // Two heading lines come first.
  for (size_t i = 2; i < lines.size(); i++) {
    std::string_view line = lines[i];
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && isBlank(name.front())) name.remove_prefix(1);
    while (!name.empty() && isBlank(name.back())) name.remove_suffix(1);
    if (name == "lo") continue;
    std::array<std::string_view, 9> f;
    // Eight receive columns come before the transmit ones, so the sent bytes are the ninth field,
    // f[8]. A shorter line is skipped whole. Cutting at the colon first also copes with a number
    // that follows it without a blank.
    if (fields(line.substr(colon + 1), f) > 8) {
      b.received += toU64(f[0]);
      b.sent += toU64(f[8]);
    }
  }
  return b;
}

std::array<double, 3> parseLoadAvg(std::string_view text) {
  std::array<std::string_view, 3> f;
  size_t n = fields(text, f);
  std::array<double, 3> out{};
  for (size_t i = 0; i < n; i++) out[i] = toDouble(f[i]);
  return out;
}

CPUTimes cpuTimes(const std::string& path) {
  return parseCPUTimes(readProcFile(path));
}
MemInfo memInfo(const std::string& path) {
  return parseMemInfo(readProcFile(path));
}
NetBytes netBytes(const std::string& path) {
  return parseNetBytes(readProcFile(path));
}
std::array<double, 3> loadAvg(const std::string& path) {
  return parseLoadAvg(readProcFile(path));
}

DiskUsage diskUsage(const std::string& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return {};
  DiskUsage d;
  d.total = uint64_t(st.f_blocks) * uint64_t(st.f_bsize);
  // Subtracting f_bavail rather than f_bfree is what counts the reserved blocks as used. With 1000
  // blocks of 4096 bytes and 250 available, used is 750 * 4096 = 3072000.
  d.used = (uint64_t(st.f_blocks) - uint64_t(st.f_bavail)) * uint64_t(st.f_bsize);
  return d;
}

double round1(double v) {
  // 0.25 becomes floor(2.5 + 0.5) / 10 = 0.3.
  return std::floor(v * 10 + 0.5) / 10;
}

}  // namespace zv
