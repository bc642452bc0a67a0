// The console's files, embedded at build time: scripts and styles by name, every other path
// the single page that routes in the browser.
#include "api/handlers.h"
#include "core/embedded.h"

#include <string>
#include <vector>

namespace zv {

namespace {

std::string_view typeByExtension(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> types[] = {
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".html", "text/html; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".map", "application/json"},
  };
  for (const auto& [ext, type] : types)
    if (path.ends_with(ext)) return type;
  return "application/octet-stream";
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The comma-separated items of a header value, blanks around each removed.
std::vector<std::string_view> headerItems(std::string_view v) {
  std::vector<std::string_view> out;
  for (size_t start = 0; start <= v.size();) {
    size_t comma = v.find(',', start);
    if (comma == std::string_view::npos) comma = v.size();
    if (auto item = trimBlanks(v.substr(start, comma - start)); !item.empty()) out.push_back(item);
    start = comma + 1;
  }
  return out;
}

// Whether the client takes gzip: "gzip" or "*" listed without q=0.
bool acceptsGzip(std::string_view header) {
  for (std::string_view item : headerItems(header)) {
    auto semi = item.find(';');
    std::string_view coding = trimBlanks(item.substr(0, semi));
    if (coding != "gzip" && coding != "x-gzip" && coding != "*") continue;
    if (semi == std::string_view::npos) return true;
    std::string_view param = trimBlanks(item.substr(semi + 1));
    if (!param.starts_with("q=")) return true;
    param.remove_prefix(2);
    // q=0, q=0.0, q=0.000 refuse; anything else accepts.
    return param.find_first_not_of("0.") != std::string_view::npos;
  }
  return false;
}

// If-None-Match uses the weak comparison: "W/" is ignored on either side.
bool etagMatches(std::string_view header, std::string_view etag) {
  for (std::string_view item : headerItems(header)) {
    item = trimBlanks(item);
    if (item == "*") return true;
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == etag) return true;
  }
  return false;
}

// Console files are revalidated on every use (no-cache) but cost only a 304 when unchanged;
// each encoding has its own strong validator, as the two bodies differ.
void serveAsset(const HttpRequest& r, HttpResponse& w, const EmbeddedAsset& a,
                std::string_view type) {
  bool gz = !a.gzip.empty() && acceptsGzip(r.header("Accept-Encoding"));
  std::string etag = "\"" + std::string(a.etag) + (gz ? "-gz" : "") + "\"";
  w.set("Cache-Control", "no-cache");
  w.set("Vary", "Accept-Encoding");
  w.set("ETag", etag);
  w.set("Content-Type", std::string(type));
  if (etagMatches(r.header("If-None-Match"), etag)) {
    w.status = 304;
    return;
  }
  std::string_view body = gz ? a.gzip : a.data;
  if (gz) w.set("Content-Encoding", "gzip");
  w.staticBody = body;
}

}  // namespace

void consoleFiles(HttpRequest& r, HttpResponse& w) {
  w.set("X-Frame-Options", "SAMEORIGIN");
  w.set("X-Content-Type-Options", "nosniff");
  const std::string& p = r.path;
  if (p.starts_with("/vendor/") || p.ends_with(".js") || p.ends_with(".css") ||
      p.ends_with(".svg")) {
    std::optional<EmbeddedAsset> f;
    if (p.find("/../") == std::string::npos && !p.ends_with("/")) f = embeddedAsset("web" + p);
    if (!f) {
      w.set("Cache-Control", "no-cache");
      return httpError(w, 404, "404 page not found");
    }
    return serveAsset(r, w, *f, typeByExtension(p));
  }
  // Every other path is the page itself, which the browser routes.
  if (auto index = embeddedAsset("web/index.html"))
    return serveAsset(r, w, *index, "text/html; charset=utf-8");
  w.set("Cache-Control", "no-store");
  w.set("Content-Type", "text/html; charset=utf-8");
}

}  // namespace zv
