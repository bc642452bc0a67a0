// Login, logout, sessions in memory, the login checks of other routes, the per-address lockout
// and the password change.
#include "api/sessions.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "api/http.h"
#include "core/change.h"
#include "core/files.h"
#include "core/globals.h"
#include "core/journal.h"
#include "core/locks.h"
#include "core/log.h"
#include "core/names.h"
#include "core/state.h"

namespace zv {

std::map<std::string, Session> sessions;
std::map<std::string, std::vector<Time>> loginFails;
std::chrono::milliseconds loginFailDelay{700};
bool (*loginPasswordCheck)(const std::string& hash, const std::string& password) = checkPassword;

namespace {

constexpr int64_t kSessionHours = 8;
constexpr int64_t kSessionDaysDefault = 7;
constexpr int64_t kLockoutWindow = 15 * 60;  // seconds
constexpr size_t kLockoutFails = 8;
// The console sends a few hundred bytes; nothing more is read before the lockout is counted.
constexpr size_t kLoginBodyMax = 4096;
// Journal fields from outside are cut, so that no visit line can crowd others out of the
// journal.
constexpr size_t kVisitUserMax = 256;
constexpr size_t kVisitAgentMax = 512;
// Compared against when the name is not the administrator's, so that a wrong name costs the
// same bcrypt work as a wrong password (cost 10, like every stored hash).
constexpr const char* kDummyHash = "$2b$10$pwSLV8dbk/zPWuXawdHngezKrd184dHNJX92r/vcad0xYrbCI3bbe";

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

// At most n bytes, not splitting a UTF-8 sequence.
std::string cutUTF8(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

void visit(const std::string& user, const std::string& ip, const std::string& ua, bool ok,
           const char* kind, int64_t count = 0) {
  VisitEntry v;
  v.Time = Time::now();
  v.User = cutUTF8(user, kVisitUserMax);
  v.IP = ip;
  v.UA = cutUTF8(ua, kVisitAgentMax);
  v.OK = ok;
  v.Kind = kind;
  v.Count = count;
  appendJSONL("visits.jsonl", v);
}

// A flood of wrong logins from many addresses, each under its lockout, must not rotate the
// last day's visits out of the journal. So each minute the first kFailLines failures get a
// line of their own; the rest are counted, and every kFailBatch of them (or what is left when
// the next minute's first failure comes) become one line with no user or address and their
// count. That bounds a day of failures to some 30 MB, under the two generations the journal
// keeps, whatever the flood.
constexpr size_t kFailLines = 20;
constexpr int64_t kFailBatch = 100;
std::mutex failJournalMu;  // leaf, besides journalMu taken inside
int64_t failMinute = 0;
size_t failLines = 0;
int64_t failsUnwritten = 0;

void visitFail(const std::string& user, const std::string& ip, const std::string& ua) {
  std::scoped_lock lk(failJournalMu);
  int64_t minute = Time::now().sec / 60;
  if (minute != failMinute) {
    if (failsUnwritten > 0) visit("", "", "", false, "fail", failsUnwritten);
    failMinute = minute;
    failLines = 0;
    failsUnwritten = 0;
  }
  if (failLines < kFailLines) {
    ++failLines;
    return visit(user, ip, ua, false, "fail");
  }
  if (++failsUnwritten == kFailBatch) {
    visit("", "", "", false, "fail", failsUnwritten);
    failsUnwritten = 0;
  }
}

// Sessions end by logout, by time and by a password change; what lives as long as a session
// (a terminal) waits on this. Notified with sessionsMu held.
std::condition_variable sessionsEnded;

int64_t sessionDays() {
  std::scoped_lock lk(stateMu);
  return state.Settings.SessionDays > 0 ? state.Settings.SessionDays : kSessionDaysDefault;
}

// sessionsMu held.
bool expiredLocked(const Session& s, Time now) {
  return now > s.Expires || (!s.Ends.isZero() && now > s.Ends);
}

// A password changed by another process (`zenivolta passwd`) is noticed through a stamp file
// written after the state: its text changes with every change, and a running panel compares
// it at each session check, which costs one stat. The stamp carries the hash, so the running
// panel, which would otherwise write its own older state over the change, takes it over.
// Lock order: stampMu, then stateMu or sessionsMu.
std::mutex stampMu;
std::string stampSeenSig;    // of the file last looked at; stampMu
std::string stampSeenToken;  // the change last taken over or made here; stampMu
bool stampPrimed = false;    // stampMu

std::string stampFile() {
  return homeDir + "/etc/password-stamp";
}

std::string stampSig() {
  struct stat st {};
  if (stat(stampFile().c_str(), &st) != 0) return "";
  return fmt::format("{}:{}:{}:{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec);
}

// "<token> <hash>" of the stamp file; empty token when absent or malformed.
std::pair<std::string, std::string> readStamp() {
  std::string text = readFileRaw(stampFile());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  auto sp = text.find(' ');
  if (sp == std::string::npos || sp == 0 || sp + 1 >= text.size()) return {};
  return {text.substr(0, sp), text.substr(sp + 1)};
}

void endSessionsExcept(std::string_view keep) {
  std::scoped_lock lk(sessionsMu);
  std::erase_if(sessions, [&](const auto& kv) { return kv.first != keep; });
  sessionsEnded.notify_all();
}

// stampMu held. The first look (at start) only records what is there.
void noticeStampLocked() {
  std::string sig = stampSig();
  if (stampPrimed && sig == stampSeenSig) return;
  stampSeenSig = sig;
  auto [token, hash] = readStamp();
  if (!stampPrimed) {
    stampPrimed = true;
    stampSeenToken = token;
    return;
  }
  if (token.empty() || token == stampSeenToken) return;
  stampSeenToken = token;
  {
    std::scoped_lock lk(stateMu);
    if (state.Settings.AdminHash != hash) {
      StateChange change;
      state.Settings.AdminHash = hash;
      // The sessions end all the same: the password was changed on purpose, and the hash in
      // the stamp is taken again at the next start.
      if (auto st = change.commit(); !st) logf("{}", st.error().text);
    }
  }
  logf("Пароль администратора изменён вне панели: все сессии завершены");
  endSessionsExcept({});
}

size_t utf8Length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Drops the times that left the window; the list goes when empty. failsMu held.
std::vector<Time>* liveFailsLocked(const std::string& key, Time now) {
  auto it = loginFails.find(key);
  if (it == loginFails.end()) return nullptr;
  std::erase_if(it->second, [&](const Time& t) { return now.since(t) >= kLockoutWindow; });
  if (it->second.empty()) {
    loginFails.erase(it);
    return nullptr;
  }
  return &it->second;
}

// Counts an attempt as failed before its password is compared, so that simultaneous attempts
// cannot all pass the check; none when the key is locked out (nothing is counted then).
std::optional<Time> reserveAttempt(const std::string& key) {
  std::scoped_lock lk(failsMu);
  Time now = Time::now();
  auto* fails = liveFailsLocked(key, now);
  if (fails && fails->size() >= kLockoutFails) return std::nullopt;
  loginFails[key].push_back(now);
  return now;
}

// A successful attempt is no failure after all.
void releaseAttempt(const std::string& key, Time at) {
  std::scoped_lock lk(failsMu);
  auto it = loginFails.find(key);
  if (it == loginFails.end()) return;
  auto& list = it->second;
  for (auto t = list.rbegin(); t != list.rend(); ++t)
    if (*t == at) {
      list.erase(std::next(t).base());
      break;
    }
  if (list.empty()) loginFails.erase(it);
}

json::value badRequest() {
  return json::object{{"error", "bad request"}};
}

}  // namespace

std::string lockoutKey(const std::string& address) {
  in6_addr a{};
  if (inet_pton(AF_INET6, address.c_str(), &a) != 1) return address;
  // One IPv6 client usually holds a whole /64.
  std::memset(a.s6_addr + 8, 0, 8);
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, &a, buf, sizeof buf)) return address;
  return std::string(buf) + "/64";
}

void watchPasswordStamp() {
  std::scoped_lock lk(stampMu);
  noticeStampLocked();
}

std::optional<Session> getSessionByID(const std::string& id) {
  watchPasswordStamp();
  std::scoped_lock lk(sessionsMu);
  auto it = sessions.find(id);
  if (it == sessions.end()) return std::nullopt;
  Time now = Time::now();
  if (expiredLocked(it->second, now)) {
    sessions.erase(it);
    sessionsEnded.notify_all();
    return std::nullopt;
  }
  it->second.Expires = now.addHours(kSessionHours);
  Session out = it->second;
  out.ID = id;
  return out;
}

bool waitSessionEnd(const std::string& id, const std::atomic<bool>& stop) {
  std::unique_lock lk(sessionsMu);
  for (;;) {
    if (stop) return false;
    auto it = sessions.find(id);
    if (it == sessions.end()) return true;
    Time now = Time::now();
    if (expiredLocked(it->second, now)) {
      sessions.erase(it);
      sessionsEnded.notify_all();
      return true;
    }
    // Looked at again when it may have expired, and each minute besides: the clock may be set.
    Time next = it->second.Expires;
    if (!it->second.Ends.isZero()) next = std::min(next, it->second.Ends);
    double wait = std::clamp(next.since(now) + 0.05, 0.05, 60.0);
    sessionsEnded.wait_for(lk, std::chrono::duration<double>(wait));
  }
}

void wakeSessionWaiters() {
  std::scoped_lock lk(sessionsMu);
  sessionsEnded.notify_all();
}

Status changeAdminPassword(const std::string& password, std::string_view keep) {
  {
    std::scoped_lock lk(stampMu);
    noticeStampLocked();  // a change made elsewhere first, so ours is not taken for it
    if (auto st = setAdminPassword(password); !st) return st;
    std::string hash;
    {
      std::scoped_lock sl(stateMu);
      hash = state.Settings.AdminHash;
    }
    std::string token = randToken(16);
    if (auto st = writeFileRaw(stampFile(), token + " " + hash + "\n", 0600); !st)
      logf("password-stamp: {}", st.error().text);
    stampSeenToken = token;
    stampSeenSig = stampSig();
    stampPrimed = true;
  }
  endSessionsExcept(keep);
  return {};
}

bool tooManyFails(const std::string& address) {
  std::scoped_lock lk(failsMu);
  auto* fails = liveFailsLocked(lockoutKey(address), Time::now());
  return fails && fails->size() >= kLockoutFails;
}

void handleLogin(HttpRequest& r, HttpResponse& w) {
  if (r.method != "POST") return writeJSON(w, 405, json::object{{"error", "POST"}});
  // Another site's page may post here too; a refused login would lock the administrator out.
  if (!sameOrigin(r)) return writeJSON(w, 400, badRequest());
  std::string body = r.readAll(kLoginBodyMax);
  if (body.size() > kLoginBodyMax) return writeJSON(w, 400, badRequest());
  const std::string& addr = r.remoteAddr;
  std::string key = lockoutKey(addr);
  auto attempt = reserveAttempt(key);
  if (!attempt)
    return writeJSON(w, 200, json::object{{"error", "Слишком много попыток. Подождите 15 минут."}});

  Credentials c;
  if (!decodeInto(body, c)) c = Credentials{};
  std::string adminUser, adminHash;
  {
    std::scoped_lock lk(stateMu);
    adminUser = state.Settings.AdminUser;
    adminHash = state.Settings.AdminHash;
  }
  bool known = c.User == adminUser && !adminHash.empty();
  bool ok = loginPasswordCheck(known ? adminHash : kDummyHash, c.Password) && known;
  std::string ua = r.header("User-Agent");
  if (!ok) {
    visitFail(c.User, addr, ua);
    // Waited out by the server on a timer: a flood of failures holds no thread.
    w.delay = loginFailDelay;
    return writeJSON(w, 200, json::object{{"error", "Неверный логин или пароль"}});
  }

  releaseAttempt(key, *attempt);
  std::string id = randToken(24);
  int64_t days = sessionDays();
  {
    std::scoped_lock lk(sessionsMu);
    Time now = Time::now();
    sessions[id] = Session{c.User, addr, now.addHours(kSessionHours), now.addHours(24 * days)};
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
      sessionsEnded.notify_all();
    }
  }
  w.add("Set-Cookie", std::string(kSessionCookie) + "=; Path=/; Max-Age=0");
  writeJSON(w, 200, json::object{{"ok", true}});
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

Result<json::value> settingsPassword(Req& r) {
  PasswordChange p;
  if (auto s = r.Bind(p); !s) return std::unexpected(s.error());
  std::string hash;
  {
    std::scoped_lock lk(stateMu);
    hash = state.Settings.AdminHash;
  }
  if (!checkPassword(hash, p.Old)) return userErr("Текущий пароль неверен");
  if (utf8Length(p.New) < 8) return userErr("Новый пароль — минимум 8 символов");
  // Whoever knew the old password may hold a session: only the caller's stays.
  if (auto s = changeAdminPassword(p.New, r.S.ID); !s) return std::unexpected(s.error());
  return ok();
}

}  // namespace zv
