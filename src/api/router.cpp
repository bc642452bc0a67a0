// Route table and the small request/response helpers every handler uses.
#include <strings.h>
#include <algorithm>
#include <map>

#include "api/http.h"

namespace zv {

namespace {

// Maps request paths to handlers and gives those handlers shared tools for headers, cookies,
// bodies and simple answers. The handle functions fill one table keyed by pattern, and route
// searches it and returns pointers into its entries. The table has no lock, so registration must
// be over before other threads look paths up.
struct RouteEntry {
  Handler h;
  bool quick = false;
  bool apart = false;
  QuickTry fast;
};

// Built on first use. Map entries keep their address when others are added, so pointers from route
// stay valid.
std::map<std::string, RouteEntry, std::less<>>& routes() {
  static std::map<std::string, RouteEntry, std::less<>> r;
  return r;
}

// Comparing lengths first keeps strncasecmp within both views and "Cookie" apart from "Cookie2".
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Registering a pattern again replaces handler and quick but keeps its apart flag and fast path,
// so handleQuickTry may come before or after.
void handle(const std::string& pattern, Handler h, bool quick) {
  auto& e = routes()[pattern];
  e.h = std::move(h);
  e.quick = quick;
}

void handleApart(const std::string& pattern, Handler h) {
  handle(pattern, std::move(h));
  routes()[pattern].apart = true;
}

void handleQuickTry(const std::string& pattern, QuickTry q) {
  routes()[pattern].fast = std::move(q);
}

std::vector<std::string> routePatterns() {
  std::vector<std::string> out;
  for (const auto& [pat, e] : routes()) out.push_back(pat);
  for (auto& p : webSocketPaths()) out.push_back(std::move(p));
  return out;
}

// "/api/login" matches "/", "/api/" and itself, and the longest wins; "/api/login/x" falls to
// "/api/". Without a match the out parameters stay untouched.
const Handler* route(std::string_view path, bool* quick, const QuickTry** fast, bool* apart) {
  const RouteEntry* best = nullptr;
  size_t bestLen = 0;
  for (const auto& [pat, e] : routes()) {
    // back() requires that no pattern is empty.
    bool match = pat.back() == '/' ? path.starts_with(pat) : path == pat;
    if (match && pat.size() >= bestLen) {
      best = &e;
      bestLen = pat.size();
    }
  }
  if (!best) return nullptr;
  if (quick) *quick = best->quick;
  if (fast) *fast = best->fast ? &best->fast : nullptr;
  if (apart) *apart = best->apart;
  return &best->h;
}

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (sameName(k, name)) return v;
  return "";
}

// Searches each Cookie header and returns the first match; cookie names, unlike header names, are
// case-sensitive. From `a=1; sid="xy"`, sid gives xy.
std::optional<std::string> HttpRequest::cookie(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (!sameName(k, "Cookie")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      auto eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view val = part.substr(eq + 1);
      // The length check keeps a lone quote from counting as both ends.
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"')
        val = val.substr(1, val.size() - 2);
      return std::string(val);
    }
  }
  return std::nullopt;
}

// The limit stops reading but does not trim: with limit 10 the result can hold 32,768 bytes.
// Callers detect an oversized body by comparing its size with the limit.
std::string HttpRequest::readAll(uint64_t limit) {
  constexpr size_t kStep = 32768;
  std::string out;
  if (!readBody) return out;
  while (out.size() <= limit) {
    size_t old = out.size();
    out.resize(old + kStep);
    int64_t n = readBody(out.data() + old, kStep);
    out.resize(old + (n > 0 ? size_t(n) : 0));
    if (n <= 0) break;
  }
  return out;
}

bool sameOrigin(const HttpRequest& r) {
  bool hasOrigin = false;
  for (const auto& [k, v] : r.headers)
    if (sameName(k, "Origin")) hasOrigin = true;
  if (!hasOrigin) return true;
  std::string host = r.header("Host");
  return !host.empty() && r.header("Origin").ends_with("://" + host);
}

// Changes the first match and keeps the spelling of its name.
void HttpResponse::set(std::string_view name, std::string value) {
  for (auto& [k, v] : headers)
    if (sameName(k, name)) {
      v = std::move(value);
      return;
    }
  headers.emplace_back(std::string(name), std::move(value));
}

void HttpResponse::add(std::string_view name, std::string value) {
  headers.emplace_back(std::string(name), std::move(value));
}

std::string HttpResponse::get(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (sameName(k, name)) return v;
  return "";
}

void writeJSON(HttpResponse& w, int status, const json::value& v) {
  w.set("Content-Type", "application/json; charset=utf-8");
  w.set("Cache-Control", "no-store");
  w.status = status;
  w.body = encodeAPI(v);
  w.body += '\n';
}

// Other headers already set stay in place, so callers must drop those that no longer fit.
void httpError(HttpResponse& w, int status, std::string_view text) {
  w.set("Content-Type", "text/plain; charset=utf-8");
  w.set("X-Content-Type-Options", "nosniff");
  w.status = status;
  w.body = std::string(text) + "\n";
}

}  // namespace zv
