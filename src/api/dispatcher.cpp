// POST /api/<action>: lookup, session, guard header, body, the action, journal, envelope.
#include <chrono>
#include <stdexcept>

#include "api/handlers.h"
#include "api/sessions.h"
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

json::value errorBody(const std::string& text) {
  return json::object{{"error", text}};
}

json::value meAnswer(const Session& s, int64_t unread) {
  // Keys in sorted order, like every map the API answers with.
  return json::object{{"demo", demoMode},    {"family", enumString(osInfo.Family)},
                      {"os", osInfo.Pretty}, {"unread", unread},
                      {"user", s.User},      {"version", kVersion}};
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

Result<json::value> me(Req& r) {
  std::scoped_lock lk(stateMu);
  return meAnswer(r.S, unreadLocked());
}

}  // namespace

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

  Req req{*sess, r.readAll(kActionBodyMax), name};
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
    op.Status = res ? OpStatus::ok : OpStatus::error;
    if (!res) op.Error = res.error().text;
    appendJSONL("ops.jsonl", op);
  }
  if (!res) {
    if (!res.error().isUser()) logf("api {}: {}", name, res.error().text);
    return writeJSON(w, 200, errorBody(res.error().text));
  }
  writeJSON(w, 200, json::object{{"data", std::move(*res)}, {"ok", true}});
}

void registerCoreActions() {
  registerActions({
      {"me", "", me},
      {"settings.password", "Смена пароля панели", settingsPassword},
  });
}

}  // namespace zv
