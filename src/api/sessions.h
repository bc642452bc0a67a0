// One administrator, sessions in memory, per-address lockout.
#pragma once
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/api.h"
#include "api/http.h"

namespace zv {

inline constexpr const char* kSessionCookie = "zenivolta_sid";

extern std::map<std::string, Session> sessions;                    // sessionsMu
extern std::map<std::string, std::vector<::zv::Time>> loginFails;  // failsMu

// Looks the id up; a live session is extended by 8 hours, an expired one (idle for 8 hours, or
// older than Settings.SessionDays, 7 by default) removed. Each call first looks whether the
// password was changed by another process (watchPasswordStamp).
std::optional<Session> getSessionByID(const std::string& id);
// Sets the administrator's password and ends every session but `keep`'s (empty: all); a panel
// running in another process ends its sessions at its next request.
Status changeAdminPassword(const std::string& password, std::string_view keep = {});
// Takes over a password changed by another process, ending every session; the first call only
// records the current stamp.
void watchPasswordStamp();
// Blocks until the session `id` has ended (logout, expiry, password change): true; or until
// `stop` is set and wakeSessionWaiters() called: false.
bool waitSessionEnd(const std::string& id, const std::atomic<bool>& stop);
void wakeSessionWaiters();
bool tooManyFails(const std::string& address);
// POST /api/login and /api/logout.
void handleLogin(HttpRequest& r, HttpResponse& w);
void handleLogout(HttpRequest& r, HttpResponse& w);
// The action settings.password.
Result<json::value> settingsPassword(Req& r);
// What failed logins are counted under: the address, or for IPv6 its /64 ("2001:db8::/64").
std::string lockoutKey(const std::string& address);

// Test seams: the 700 ms delay after a failed login (the answer is held back that long), and the
// bcrypt comparison of a login.
extern std::chrono::milliseconds loginFailDelay;
extern bool (*loginPasswordCheck)(const std::string& hash, const std::string& password);

}  // namespace zv
