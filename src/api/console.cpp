// The console's files, embedded at build time: scripts and styles by name, every other path
// the single page that routes in the browser.
#include "api/handlers.h"
#include "core/embedded.h"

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

}  // namespace

void consoleFiles(HttpRequest& r, HttpResponse& w) {
  w.set("X-Frame-Options", "SAMEORIGIN");
  w.set("X-Content-Type-Options", "nosniff");
  const std::string& p = r.path;
  if (p.starts_with("/vendor/") || p.ends_with(".js") || p.ends_with(".css") ||
      p.ends_with(".svg")) {
    w.set("Cache-Control", "no-cache");
    std::optional<std::string_view> f;
    if (p.find("/../") == std::string::npos && !p.ends_with("/")) f = embeddedFile("web" + p);
    if (!f) return httpError(w, 404, "404 page not found");
    w.set("Content-Type", std::string(typeByExtension(p)));
    w.body.assign(f->data(), f->size());
    return;
  }
  auto index = embeddedFile("web/index.html");
  w.set("Content-Type", "text/html; charset=utf-8");
  w.set("Cache-Control", "no-store");
  if (index) w.body.assign(index->data(), index->size());
}

}  // namespace zv
