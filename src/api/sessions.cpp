// Login, logout, sessions in memory, the per-address lockout and the password change.
#include "api/sessions.h"

#include <thread>

#include "api/http.h"
#include "core/globals.h"
#include "core/journal.h"
#include "core/locks.h"
#include "core/names.h"
#include "core/state.h"

namespace zv {

std::map<std::string, Session> sessions;
std::map<std::string, std::vector<Time>> loginFails;
std::chrono::milliseconds loginFailDelay{700};

namespace {

constexpr int64_t kSessionHours = 8;
constexpr int64_t kLockoutWindow = 15 * 60;  // seconds
constexpr size_t kLockoutFails = 8;

struct Credentials {
  std::string User;
  std::string Password;
};
BOOST_DESCRIBE_STRUCT(Credentials, (), (User, Password))

struct PasswordChange {
  std::string Old;
  std::string New;
};
BOOST_DESCRIBE_STRUCT(PasswordChange, (), (Old, New))

void visit(const std::string& user, const std::string& ip, const std::string& ua, bool ok,
           const char* kind) {
  VisitEntry v;
  v.Time = Time::now();
  v.User = user;
  v.IP = ip;
  v.UA = ua;
  v.OK = ok;
  v.Kind = kind;
  appendJSONL("visits.jsonl", v);
}

size_t utf8Length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

std::optional<Session> getSessionByID(const std::string& id) {
  std::scoped_lock lk(sessionsMu);
  auto it = sessions.find(id);
  if (it == sessions.end()) return std::nullopt;
  Time now = Time::now();
  if (now > it->second.Expires) {
    sessions.erase(it);
    return std::nullopt;
  }
  it->second.Expires = now.addHours(kSessionHours);
  return it->second;
}

bool tooManyFails(const std::string& address) {
  std::scoped_lock lk(failsMu);
  auto it = loginFails.find(address);
  if (it == loginFails.end()) return false;
  Time now = Time::now();
  std::erase_if(it->second, [&](const Time& t) { return now.since(t) >= kLockoutWindow; });
  bool locked = it->second.size() >= kLockoutFails;
  if (it->second.empty()) loginFails.erase(it);
  return locked;
}

void handleLogin(HttpRequest& r, HttpResponse& w) {
  if (r.method != "POST") return writeJSON(w, 405, json::object{{"error", "POST"}});
  const std::string& addr = r.remoteAddr;
  if (tooManyFails(addr))
    return writeJSON(w, 200, json::object{{"error", "Слишком много попыток. Подождите 15 минут."}});

  Credentials c;
  if (!decodeInto(r.readAll(16777216), c)) c = Credentials{};
  std::string adminUser, adminHash;
  {
    std::scoped_lock lk(stateMu);
    adminUser = state.Settings.AdminUser;
    adminHash = state.Settings.AdminHash;
  }
  bool ok = c.User == adminUser && checkPassword(adminHash, c.Password);
  std::string ua = r.header("User-Agent");
  if (!ok) {
    {
      std::scoped_lock lk(failsMu);
      loginFails[addr].push_back(Time::now());
    }
    visit(c.User, addr, ua, false, "fail");
    std::this_thread::sleep_for(loginFailDelay);
    return writeJSON(w, 200, json::object{{"error", "Неверный логин или пароль"}});
  }

  std::string id = randToken(24);
  {
    std::scoped_lock lk(sessionsMu);
    sessions[id] = Session{c.User, addr, Time::now().addHours(kSessionHours)};
  }
  w.add("Set-Cookie", std::string(kSessionCookie) + "=" + id + "; Path=/; HttpOnly" +
                          (plainHTTP ? "" : "; Secure") + "; SameSite=Strict");
  visit(c.User, addr, ua, true, "login");
  writeJSON(w, 200, json::object{{"ok", true}});
}

void handleLogout(HttpRequest& r, HttpResponse& w) {
  if (auto id = r.cookie(kSessionCookie)) {
    std::scoped_lock lk(sessionsMu);
    if (auto it = sessions.find(*id); it != sessions.end()) {
      visit(it->second.User, r.remoteAddr, r.header("User-Agent"), true, "logout");
      sessions.erase(it);
    }
  }
  w.add("Set-Cookie", std::string(kSessionCookie) + "=; Path=/; Max-Age=0");
  writeJSON(w, 200, json::object{{"ok", true}});
}

Result<json::value> changePassword(Req& r) {
  PasswordChange p;
  if (auto s = r.Bind(p); !s) return std::unexpected(s.error());
  std::string hash;
  {
    std::scoped_lock lk(stateMu);
    hash = state.Settings.AdminHash;
  }
  if (!checkPassword(hash, p.Old)) return userErr("Текущий пароль неверен");
  if (utf8Length(p.New) < 8) return userErr("Новый пароль — минимум 8 символов");
  if (auto s = setAdminPassword(p.New); !s) return std::unexpected(s.error());
  return ok();
}

}  // namespace zv
