/*
 * Checks and cleans what a user enters for an FTP account or a cron job, with no state beyond the
 * compiled patterns. The functions that return a Result hand back the value to use, which can
 * differ from the argument. validSchedule judges the normalised text but returns a verdict alone,
 * so the cleaned schedule has to come from normalizeSchedule.
 */
#include "ftpcron/model.h"

#include <re2/re2.h>

#include "core/names.h"

namespace zv {

bool validFTPName(std::string_view name) {
  static const RE2 re("[a-zA-Z0-9][a-zA-Z0-9_.@-]{1,63}");
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), re);
}

Result<std::string> resolveFTPHome(const std::string& ownerHome, const std::string& home) {
  auto [full, ok] = safeUnder(ownerHome, home);
  if (!ok) return userErr("Домашняя папка должна быть внутри {}", ownerHome);
  if (full.find_first_of(":\r\n") != std::string::npos)
    return userErr("Домашняя папка не может содержать «:» и переводы строк");
  return full;
}

Result<std::string> ftpPassword(const std::string& password) {
  if (password.empty()) return randPass(14);
  if (password.size() < 8) return userErr("Пароль — минимум 8 символов");
  // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
  if (password.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
    return userErr("Пароль не может содержать перевод строки");
  return password;
}

bool validSchedule(std::string_view schedule) {
  static const RE2 keyword("@(reboot|yearly|annually|monthly|weekly|daily|hourly)");
  static const RE2 field("[0-9*/,\\-A-Za-z]+");
  std::string s = trim(schedule);
  if (RE2::FullMatch(s, keyword)) return true;
  std::string norm = normalizeSchedule(s);
  int fields = 0;
  size_t i = 0;
  while (i <= norm.size() && !norm.empty()) {
    size_t j = norm.find(' ', i);
    if (j == std::string::npos) j = norm.size();
    if (!RE2::FullMatch(norm.substr(i, j - i), field)) return false;
    fields++;
    i = j + 1;
  }
  return fields == 5;
}

std::string normalizeSchedule(std::string_view schedule) {
  std::string out, word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += word;
    word.clear();
  };
  for (char c : schedule) {
    if (c == ' ' || (c >= '\t' && c <= '\r'))
      flush();
    else
      word += c;
  }
  flush();
  return out;
}

Result<std::string> checkCommand(std::string_view command) {
  std::string c = trim(command);
  if (c.empty() || c.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
    return userErr("Команда — одна строка");
  return c;
}

}  // namespace zv
