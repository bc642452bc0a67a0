// Pure rules of FTP accounts and cron jobs: names, homes, passwords, schedules, commands.
#pragma once
#include <string>
#include <string_view>

#include "core/error.h"

namespace zv {

// ^[a-zA-Z0-9][a-zA-Z0-9_.@-]{1,63}$
bool validFTPName(std::string_view name);
// The account's home inside the owner's home (empty = the owner's home, relative = inside it,
// absolute = must lie inside it). Pure-FTPd's user file separates fields with ":" and records
// with line feeds, so a home holding either is refused too.
Result<std::string> resolveFTPHome(const std::string& ownerHome, const std::string& home);
// An empty password becomes a generated one of 14 characters; fewer than 8 bytes are refused
// ("Пароль — минимум 8 символов"), and so is a line break, which pure-pw would read as the
// end of the password.
Result<std::string> ftpPassword(const std::string& password);

// "@reboot" ... "@hourly", or exactly five fields of [0-9*/,\-A-Za-z]+ separated by blanks.
bool validSchedule(std::string_view schedule);
// Split at every run of white space (line breaks included) and joined with single blanks.
std::string normalizeSchedule(std::string_view schedule);
// The trimmed command; empty or with a line break or NUL: "Команда — одна строка".
Result<std::string> checkCommand(std::string_view command);

}  // namespace zv
