// One administrator, sessions in memory, per-address lockout.
#pragma once
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/api.h"

namespace zv {

inline constexpr const char* kSessionCookie = "zenivolta_sid";

extern std::map<std::string, Session> sessions;                    // sessionsMu
extern std::map<std::string, std::vector<::zv::Time>> loginFails;  // failsMu

// Looks the id up; a live session is extended by 8 hours, an expired one removed.
std::optional<Session> getSessionByID(const std::string& id);
bool tooManyFails(const std::string& address);

// Test seam: the 700 ms delay after a failed login.
extern std::chrono::milliseconds loginFailDelay;

}  // namespace zv
