/*
 * Answers a request for one file on disk. serveFile checks the file, applies the date conditions,
 * lets planRange choose the bytes and leaves path, offset and length in the response for the
 * server to stream; no content is read here. The conditions come before the range, so a 412 or 304
 * ends the request first. queryParam is a separate helper for query strings.
 */
#include "api/servefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/names.h"

namespace zv {

namespace {

// Rejects signs, trailing characters as in "12x", and values beyond 64 bits.
std::optional<uint64_t> number(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Incomplete or invalid escapes stay as they are: "%41+b" becomes "A b", while "100%" is
// unchanged.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexVal(s[i + 1]) >= 0 && hexVal(s[i + 2]) >= 0) {
      out += char(hexVal(s[i + 1]) * 16 + hexVal(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// A malformed header is ignored and yields the whole file; only a well-formed range outside the
// file is unsatisfiable. For 1000 bytes, "bytes=0-99" gives start 0, length 100, and "bytes=-200"
// gives start 800, length 200.
RangePlan planRange(std::string_view h, uint64_t size) {
  RangePlan whole;
  if (!h.starts_with("bytes=")) return whole;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return whole;
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return whole;
  std::string_view a = h.substr(0, dash), b = h.substr(dash + 1);
  while (!a.empty() && a.front() == ' ') a.remove_prefix(1);
  RangePlan p{RangePlan::Partial};
  if (a.empty()) {  // the last n bytes
    auto n = number(b);
    if (!n) return whole;
    if (*n == 0 || size == 0) return {RangePlan::Unsatisfiable};
    // Clipping keeps the subtraction from wrapping: "bytes=-5000" of 1000 bytes starts at 0.
    p.length = std::min(*n, size);
    p.start = size - p.length;
    return p;
  }
  auto start = number(a);
  if (!start) return whole;
  // Also catches an empty file, so size - 1 below cannot wrap.
  if (*start >= size) return {RangePlan::Unsatisfiable};
  uint64_t end = size - 1;
  if (!b.empty()) {
    auto e = number(b);
    if (!e || *e < *start) return whole;
    // For 1000 bytes, "bytes=990-2000" ends at 999 and has length 10.
    end = std::min(*e, size - 1);
  }
  p.start = *start;
  p.length = end - *start + 1;
  return p;
}

std::string httpDate(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Tries the three HTTP date forms, each with a fresh tm so that a failed attempt leaves nothing
// behind. The whole text must match, and timegm reads it as UTC.
std::optional<time_t> parseHTTPDate(std::string_view s) {
  std::string str(s);
  for (const char* f :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"}) {
    struct tm tm {};
    const char* end = strptime(str.c_str(), f, &tm);
    if (end && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

void serveFile(const HttpRequest& r, HttpResponse& w, const std::string& path,
               std::string_view missing) {
  struct stat st {};
  // O_NOFOLLOW refuses a symbolic link as the last path component. Type, size and time come from
  // the one opened descriptor.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  bool ok = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (fd >= 0) close(fd);
  if (!ok) {
    httpError(w, 404, missing);
    return;
  }
  uint64_t size = uint64_t(st.st_size);
  time_t mtime = st.st_mtime;
  w.set("Last-Modified", httpDate(mtime));
  w.set("Accept-Ranges", "bytes");
  bool get = r.method == "GET" || r.method == "HEAD";
  // Both sides are whole seconds, so a client that returns our Last-Modified compares equal and
  // passes.
  if (auto ius = parseHTTPDate(r.header("If-Unmodified-Since")); ius && mtime > *ius) {
    w.status = 412;
    return;
  }
  if (auto ims = parseHTTPDate(r.header("If-Modified-Since")); get && ims && mtime <= *ims) {
    w.status = 304;
    // A 304 carries no body, so headers the caller set to describe one are removed.
    w.headers.erase(std::remove_if(w.headers.begin(), w.headers.end(),
                                   [](const auto& h) {
                                     return h.first == "Content-Type" ||
                                            h.first == "Content-Disposition";
                                   }),
                    w.headers.end());
    return;
  }
  RangePlan plan;
  std::string ifRange = r.header("If-Range");
  auto ifRangeDate = parseHTTPDate(ifRange);
  // With If-Range, a range counts only if the date equals the file's time exactly. Anything else,
  // an entity tag included, gets the whole file, so a client does not join pieces of two versions.
  if (get && (ifRange.empty() || (ifRangeDate && *ifRangeDate == mtime)))
    plan = planRange(r.header("Range"), size);
  if (plan.kind == RangePlan::Unsatisfiable) {
    // The body is now an error text, which must not be saved under the file's name.
    w.headers.erase(std::remove_if(w.headers.begin(), w.headers.end(),
                                   [](const auto& h) { return h.first == "Content-Disposition"; }),
                    w.headers.end());
    httpError(w, 416, "invalid range: failed to overlap");
    w.set("Content-Range", "bytes */" + std::to_string(size));
    return;
  }
  w.file = path;
  if (plan.kind == RangePlan::Partial) {
    w.status = 206;
    w.fileOffset = plan.start;
    w.fileLength = plan.length;
    // The last position is inclusive: start 900 and length 100 of 1000 bytes give "bytes
    // 900-999/1000".
    w.set("Content-Range", "bytes " + std::to_string(plan.start) + "-" +
                               std::to_string(plan.start + plan.length - 1) + "/" +
                               std::to_string(size));
  } else {
    w.status = 200;
    w.fileOffset = 0;
    w.fileLength = size;
  }
}

// The first match wins. Names are decoded before comparing, so "n%61me=x" answers for "name"; a
// name without "=" looks the same as an absent one.
std::string queryParam(std::string_view q, std::string_view name) {
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    auto eq = part.find('=');
    if (unescape(part.substr(0, eq)) == name)
      return eq == std::string_view::npos ? "" : unescape(part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return "";
}

}  // namespace zv
