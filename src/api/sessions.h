// One administrator, sessions in memory, per-address lockout.
#pragma once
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

// Looks the id up; a live session is extended by 8 hours, an expired one removed.
std::optional<Session> getSessionByID(const std::string& id);
bool tooManyFails(const std::string& address);
// POST /api/login and /api/logout.
void handleLogin(HttpRequest& r, HttpResponse& w);
void handleLogout(HttpRequest& r, HttpResponse& w);
// The action settings.password.
Result<json::value> changePassword(Req& r);
// What failed logins are counted under: the address, or for IPv6 its /64 ("2001:db8::/64").
std::string lockoutKey(const std::string& address);

// Test seams: the 700 ms delay after a failed login, and the bcrypt comparison of a login.
extern std::chrono::milliseconds loginFailDelay;
extern bool (*loginPasswordCheck)(const std::string& hash, const std::string& password);

}  // namespace zv
