// POST /api/<action>: lookup, session, guard header, body, the action, journal, envelope.
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "api/http.h"
#include "api/sessions.h"
#include "core/embedded.h"
#include "core/globals.h"
#include "core/journal.h"
#include "core/locks.h"
#include "core/log.h"
#include "core/os.h"
#include "core/state.h"

namespace zv {

std::map<std::string, apiDef> apiTable;

void registerActions(std::initializer_list<ActionEntry> entries) {
  for (const auto& e : entries) apiTable[e.name] = apiDef{e.fn, e.label};
}

namespace {

constexpr uint64_t kActionBodyMax = 16777216;  // 16 MiB

// Numbers print the way the journal has always shown them: the shortest form that reads
// back, with an exponent from 1e+06 up and below 1e-04.
std::string shortFloat(double d) {
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  auto e = s.find('e');
  int exp = e == std::string::npos ? 0 : std::atoi(s.c_str() + e + 1);
  if (exp < -4 || exp >= 6) return s;
  auto fx = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fx.ptr);
}

void printValue(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      out += "<nil>";
      break;
    case json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case json::kind::int64:
      out += shortFloat(double(v.get_int64()));
      break;
    case json::kind::uint64:
      out += shortFloat(double(v.get_uint64()));
      break;
    case json::kind::double_:
      out += shortFloat(v.get_double());
      break;
    case json::kind::string:
      out += v.get_string();
      break;
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ' ';
        first = false;
        printValue(out, e);
      }
      out += ']';
      break;
    }
    case json::kind::object: {
      std::map<std::string_view, const json::value*> sorted;
      for (const auto& kv : v.get_object()) sorted[kv.key()] = &kv.value();
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : sorted) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        printValue(out, *e);
      }
      out += ']';
      break;
    }
  }
}

json::value errorBody(const std::string& text) {
  return json::object{{"error", text}};
}

json::value meAnswer(const Session& s, int64_t unread) {
  // Keys in sorted order, like every map the API answers with.
  return json::object{{"demo", demoMode}, {"family", osInfo.Family}, {"os", osInfo.Pretty},
                      {"unread", unread}, {"user", s.User},          {"version", kVersion}};
}

int64_t unreadLocked() {
  int64_t n = 0;
  for (const auto& x : state.Notices)
    if (!x.Read) ++n;
  return n;
}

// The checks every action passes first; they never wait on anything slow. None when the
// request was answered here.
std::optional<Session> admit(HttpRequest& r, HttpResponse& w, std::string& name,
                             std::map<std::string, apiDef>::const_iterator& it) {
  name = r.path.substr(std::string_view("/api/").size());
  it = apiTable.find(name);
  if (it == apiTable.end()) {
    writeJSON(w, 404, errorBody("нет метода " + name));
    return std::nullopt;
  }
  auto sess = getSession(r);
  if (!sess) {
    writeJSON(w, 401, errorBody("auth"));
    return std::nullopt;
  }
  // The guard header keeps out plain cross-site forms; Origin also catches a page that found a
  // way to send it.
  if (r.method != "POST" || r.header("X-Zenivolta") != "1" || !sameOrigin(r)) {
    writeJSON(w, 400, errorBody("bad request"));
    return std::nullopt;
  }
  return sess;
}

// On the I/O thread: the console polls `me`, so it is answered right there when the state is
// free; everything else, and `me` while the state is busy, goes to a worker.
bool dispatchQuick(HttpRequest& r, HttpResponse& w) {
  if (r.path != "/api/me") {
    if (apiTable.count(r.path.substr(5))) return false;
    std::string name;
    std::map<std::string, apiDef>::const_iterator it;
    admit(r, w, name, it);
    return true;
  }
  std::string name;
  std::map<std::string, apiDef>::const_iterator it;
  auto sess = admit(r, w, name, it);
  if (!sess) return true;
  std::unique_lock lk(stateMu, std::try_to_lock);
  if (!lk) return false;
  int64_t unread = unreadLocked();
  lk.unlock();
  writeJSON(w, 200, json::object{{"data", meAnswer(*sess, unread)}, {"ok", true}});
  return true;
}

void dispatch(HttpRequest& r, HttpResponse& w) {
  std::string name;
  std::map<std::string, apiDef>::const_iterator it;
  auto sess = admit(r, w, name, it);
  if (!sess) return;

  Req req{*sess, r.readAll(kActionBodyMax), name, r.stop};
  const apiDef& def = it->second;
  Time started = Time::now();
  auto t0 = std::chrono::steady_clock::now();
  Result<json::value> res;
  try {
    res = def.fn(req);
  } catch (const std::exception& e) {
    res = fail(std::string("внутренняя ошибка: ") + e.what());
    logf("panic in {}: {}", name, e.what());
  } catch (...) {
    res = fail("внутренняя ошибка: неизвестный сбой");
    logf("panic in {}: неизвестный сбой", name);
  }
  if (!def.action.empty()) {
    OpEntry op;
    op.Time = started;
    op.User = sess->User;
    op.IP = sess->IP;
    op.Action = def.action;
    op.Object = objectOf(req.body);
    op.Ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    op.Status = res ? "ok" : "error";
    if (!res) op.Error = res.error().text;
    appendJSONL("ops.jsonl", op);
  }
  if (!res) {
    if (!res.error().isUser()) logf("api {}: {}", name, res.error().text);
    return writeJSON(w, 200, errorBody(res.error().text));
  }
  writeJSON(w, 200, json::object{{"data", std::move(*res)}, {"ok", true}});
}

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

Result<json::value> me(Req& r) {
  std::scoped_lock lk(stateMu);
  return meAnswer(r.S, unreadLocked());
}

}  // namespace

std::string objectOf(std::string_view body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return "";
  for (const char* key : {"domain", "name", "path", "id", "version", "user"}) {
    const json::value* f = v.get_object().if_contains(key);
    if (!f) continue;
    std::string out;
    printValue(out, *f);
    if (out.size() > 120) out.resize(120);
    return out;
  }
  return "";
}

std::optional<Session> getSession(const HttpRequest& r) {
  auto id = r.cookie(kSessionCookie);
  if (!id) return std::nullopt;
  return getSessionByID(*id);
}

Handler withAuth(Handler h) {
  return [h = std::move(h)](HttpRequest& r, HttpResponse& w) {
    if (!getSession(r)) return httpError(w, 401, "auth");
    h(r, w);
  };
}

Handler requireAuthPage(Handler h) {
  return [h = std::move(h)](HttpRequest& r, HttpResponse& w) {
    if (!getSession(r)) {
      w.status = 302;
      w.set("Location", "/#/login");
      if (r.method == "GET" || r.method == "HEAD") {
        w.set("Content-Type", "text/html; charset=utf-8");
        w.body = "<a href=\"/#/login\">Found</a>.\n\n";
      }
      return;
    }
    h(r, w);
  };
}

void registerAPI() {
  handle("/api/login", handleLogin);
  handle("/api/logout", handleLogout);
  handle("/api/", dispatch);
  handleQuickTry("/api/", dispatchQuick);
  // Stands in until the phpMyAdmin sign-on proxy registers this route itself.
  handle("/phpmyadmin/", requireAuthPage([](HttpRequest&, HttpResponse& w) {
           httpError(w, 503, "phpMyAdmin не подключён к панели");
         }));
  handle("/", consoleFiles, true);
}

Result<json::value> changePassword(Req& r);

void registerCoreActions() {
  registerActions({
      {"me", "", me},
      {"settings.password", "Смена пароля панели", changePassword},
  });
}

}  // namespace zv
