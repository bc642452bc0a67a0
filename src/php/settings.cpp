#include "php/settings.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include <re2/re2.h>

#include "core/apply.h"
#include "core/files.h"
#include "core/globals.h"
#include "core/locks.h"
#include "core/names.h"
#include "core/os.h"
#include "core/phpnames.h"
#include "core/run.h"

namespace zv {

const std::vector<std::string> phpIniKeys = {
    "memory_limit",   "upload_max_filesize", "post_max_size",  "max_execution_time",
    "max_input_time", "max_input_vars",      "display_errors", "date.timezone",
    "short_open_tag", "opcache.enable"};

const std::vector<std::string> phpExtras = {"redis", "memcached", "apcu", "igbinary", "mongodb",
                                            "pgsql", "ldap",      "gmp",  "imap",     "xdebug",
                                            "tidy",  "xsl",       "snmp", "sodium"};

namespace {

bool known(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// One setting per line. Blanks are matched as blanks and tabs only: a line break counted as
// white space would let a key with an empty value swallow the next line as its value. Bytes
// are bytes, as PHP reads them: a value that is not UTF-8 must still read back as written.
const RE2& settingLine() {
  static const RE2 re(R"(^[ \t]*;?[ \t]*([a-z_.]+)[ \t]*=[ \t]*(.*)$)", RE2::Latin1);
  return re;
}

// Whether the line sets `key`, commented out or not: blanks, an optional ";", blanks, the key,
// blanks, "=".
bool setsKey(std::string_view line, std::string_view key) {
  size_t i = 0;
  auto blanks = [&] {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  };
  blanks();
  if (i < line.size() && line[i] == ';') ++i;
  blanks();
  if (line.substr(i, key.size()) != key) return false;
  i += key.size();
  blanks();
  return i < line.size() && line[i] == '=';
}

}  // namespace

std::map<std::string, std::string> iniValues(std::string_view text) {
  std::map<std::string, std::string> found;
  for (std::string_view line : splitLines(text)) {
    std::string key, value;
    if (!RE2::FullMatch(line, settingLine(), &key, &value)) continue;
    if (trim(line).starts_with(";")) continue;
    found[key] = trim(value);
  }
  std::map<std::string, std::string> out;
  for (const auto& k : phpIniKeys) out[k] = found.count(k) ? found[k] : "";
  return out;
}

std::string iniApply(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& key : phpIniKeys) {
    auto it = values.find(key);
    if (it == values.end()) continue;
    const std::string& value = it->second;
    // A line break would start a setting of its own; NUL, a vertical tab and the other control
    // characters are read by PHP in ways no administrator types on purpose.
    if (hasControl(value)) continue;
    const std::string line = key + " = " + value;

    // PHP takes the last active line of a key, so that is the one to change; a key that is
    // only commented out gets its first commented line back.
    size_t active = std::string::npos, commented = std::string::npos, at = 0;
    size_t activeLen = 0, commentedLen = 0;
    for (size_t start = 0; start <= text.size(); start = at + 1) {
      at = text.find('\n', start);
      if (at == std::string::npos) at = text.size();
      std::string_view cur(text.data() + start, at - start);
      // a carriage return of a Windows line end stays where it is
      size_t len = cur.ends_with('\r') ? cur.size() - 1 : cur.size();
      if (setsKey(cur, key)) {
        if (!trim(cur).starts_with(";"))
          active = start, activeLen = len;
        else if (commented == std::string::npos)
          commented = start, commentedLen = len;
      }
    }
    if (active != std::string::npos)
      text.replace(active, activeLen, line);
    else if (commented != std::string::npos)
      text.replace(commented, commentedLen, line);
    else
      text += "\n" + line + "\n";
  }
  return text;
}

std::map<std::string, std::string> readIni(const std::string& version) {
  return iniValues(readFile(phpIni(version)));
}

Status writeIni(const std::string& version, const std::map<std::string, std::string>& values) {
  const std::string path = phpIni(version);
  const std::string before = readFile(path);
  if (before.empty() && !demoMode) return userErr("Не найден {}", path);

  // PHP-FPM reads a broken php.ini with a complaint and an exit status of 0, silently
  // dropping the settings after the fault; its complaint is what refuses the file here. The
  // file put back after a refusal was in force before, so only the new one is judged.
  bool judged = false;
  auto test = [&]() -> Status {
    if (std::exchange(judged, true)) return {};
    RunResult res = run(phpFPMBin(version), {"-t", "-c", P(path)});
    std::string complaint;
    for (std::string_view l : splitLines(res.out)) {
      if (l.find("syntax error") == std::string_view::npos &&
          l.find("ERROR:") == std::string_view::npos)
        continue;
      complaint = trim(l.starts_with("PHP:") ? l.substr(4) : l);
      break;
    }
    if (complaint.empty() && res.err) complaint = firstLine(res.err->text);
    if (!complaint.empty()) return userErr("PHP {} не принял настройки: {}", version, complaint);
    return {};
  };
  ApplyPlan plan{.files = {{path, iniApply(before, values), 0644}}, .test = test, .reload = [&] {
                   return service(ServiceVerb::restart, phpService(version));
                 }};
  return applyFiles(plan);
}

std::string phpExtPackage(const std::string& version, const std::string& ext) {
  if (!rhel()) return "php" + version + "-" + ext;
  std::string xy;
  for (char c : version)
    if (c != '.') xy += c;
  static const std::vector<std::string> pecl = {"apcu",    "redis",    "xdebug",
                                                "mongodb", "igbinary", "memcached"};
  return "php" + xy + (known(pecl, ext) ? "-php-pecl-" : "-php-") + ext;
}

Status phpExtInstall(const std::string& version, const std::string& ext) {
  if (!known(phpExtras, ext)) return userErr("Неизвестный модуль");
  PkgLock lk;
  if (auto s = pkgInstall(lk, {phpExtPackage(version, ext)}); !s)
    return userErr("Модуль {} для PHP {} не установлен: {}", ext, version,
                   firstLine(s.error().text));
  return service(ServiceVerb::restart, phpService(version));
}

Status phpExtRemove(const std::string& version, const std::string& ext) {
  if (!known(phpExtras, ext)) return userErr("Неизвестный модуль");
  PkgLock lk;
  if (auto st = pkgRemove(lk, {phpExtPackage(version, ext)}); !st) return st;
  return service(ServiceVerb::restart, phpService(version));
}

}  // namespace zv
