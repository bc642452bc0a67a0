/*
 * Turns raw text and bytes into values the system pages can show, decides which service requests
 * are admitted, and builds the text of the configuration files setup installs. The functions keep
 * no mutable state between calls and leave running commands and writing files to their callers.
 * The address functions share isV4Mapped, so a mapped address is judged by its embedded IPv4 part,
 * and renderUnit passes its variable words through systemdWord. Unreadable input to the parsers
 * gives a neutral value such as 0 or an empty string, while refused requests and setup words come
 * back as errors.
 */
#include "system/model.h"

#include <re2/re2.h>

#include <cstdlib>
#include <ctime>

#include "core/json.h"
#include "core/names.h"

namespace zv {

namespace {

constexpr const char* kBadAction = "Недопустимое действие";

bool startsWith(std::string_view s, std::string_view p) {
  // substr shortens to what is there, so an s shorter than p compares unequal and does not throw.
  return s.substr(0, p.size()) == p;
}

}  // namespace

std::vector<ServiceRow> managedServices(bool rhel) {
  return {{"nginx", "Веб-сервер nginx"},
          {"mariadb", "СУБД MariaDB"},
          {"pure-ftpd", "FTP-сервер pure-ftpd"},
          {rhel ? "crond" : "cron", "Планировщик cron"},
          {"named", "DNS-сервер BIND"}};
}

Result<ServiceVerb> admitServiceAction(const std::string& name, const std::string& action,
                                       const ServiceEnv& env) {
  // Only the two forms PHP-FPM services really have: anything looser would let a name reach
  // systemctl's option parser ("--host=...-php8.3-fpm").
  static const RE2 fpm(R"(php\d\.\d-fpm|php\d\d-php-fpm)");
  // Each rule below can only add a permission; a name matched by none of them is refused.
  bool ok = false;
  for (const auto& s : managedServices(false)) ok = ok || name == s.name;
  ok = ok || (name == "lsws" && env.olsManaged);
  ok = ok || name == (env.rhel ? "crond" : "cron");
  ok = ok || name == (env.rhel ? "httpd" : "apache2");
  // FullMatch needs the whole name to fit: "php8.3-fpm" and "php83-php-fpm" pass, a name with
  // anything before or after does not.
  ok = ok || RE2::FullMatch(name, fpm);
  ok = ok || (env.mailReady && (name == "postfix" || name == "dovecot" || name == "opendkim"));
  if (!ok) return userErr("{}", kBadAction);
  auto verb = enumFrom<ServiceVerb>(action);
  // "enable" is a real verb, used by setup, so it parses and has to be refused separately.
  if (!verb || *verb == ServiceVerb::enable) return userErr("{}", kBadAction);
  return *verb;
}

int64_t parseUptime(std::string_view text) {
  std::string first(text.substr(0, text.find_first_of(" \n\t")));
  if (first.empty()) return 0;
  char* end = nullptr;
  double v = std::strtod(first.c_str(), &end);
  // The negated comparison also catches NaN, and the upper bound rejects infinity and keeps the
  // cast within int64_t. "12345.67 54321.00" gives 12345.
  if (end == first.c_str() || !(v >= 0) || v > 1e15) return 0;
  return int64_t(v);
}

std::string parseCPUModel(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    // A last line without a newline runs to the end of the text; i then passes the size and ends
    // the loop.
    if (j == std::string_view::npos) j = text.size();
    std::string_view line = text.substr(i, j - i);
    i = j + 1;
    if (!startsWith(line, "model name")) continue;
    auto colon = line.find(':');
    // The first matching line decides: without a colon the answer is empty and later processors
    // are not tried.
    if (colon == std::string_view::npos) return "";
    return trim(std::string(line.substr(colon + 1)));
  }
  return "";
}

std::string archName(std::string_view m) {
  if (m == "x86_64") return "amd64";
  if (m == "aarch64" || m == "arm64") return "arm64";
  if (m == "i386" || m == "i486" || m == "i586" || m == "i686") return "386";
  if (startsWith(m, "armv") || m == "arm") return "arm";
  if (m == "ppc64le") return "ppc64le";
  if (m == "s390x") return "s390x";
  if (m == "riscv64") return "riscv64";
  // An unlisted machine name passes through unchanged.
  return std::string(m);
}

std::string panelTime(int64_t unixSeconds) {
  time_t t = time_t(unixSeconds);
  tm lt{};
  // Converts to the server's local time zone into a local tm, so concurrent requests do not share
  // localtime's static buffer.
  localtime_r(&t, &lt);
  char buf[96];
  strftime(buf, sizeof buf, "%d.%m.%Y %H:%M:%S %Z", &lt);
  return buf;
}

std::string versionLine(std::string_view output) {
  std::string line = trim(firstLine(std::string(output)));
  if (line.size() <= 90) return line;
  // line[cut] is the first byte dropped. While it is a continuation byte (10xxxxxx), the cut moves
  // back: a two-byte character at 89 and 90 moves it to 89, and the character is dropped whole.
  size_t cut = 90;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  return line.substr(0, cut);
}

int prefixLength(const uint8_t* mask, size_t bytes) {
  int ones = 0;
  size_t i = 0;
  for (; i < bytes && mask[i] == 0xFF; i++) ones += 8;
  if (i < bytes) {
    uint8_t b = mask[i];
    int lead = 0;
    while (lead < 8 && (b & (0x80 >> lead))) lead++;
    // Shifting out the leading ones must leave nothing in the low eight bits: 0xF0 leaves 0, but
    // 0xF5 leaves 0x50 and the mask is rejected.
    if (uint8_t(b << lead) != 0) return 0;  // a one after a zero
    ones += lead;
    for (i++; i < bytes; i++)
      if (mask[i] != 0) return 0;
  }
  return ones;
}

bool isV4Mapped(const uint8_t* a, size_t bytes) {
  if (bytes != 16) return false;
  for (int i = 0; i < 10; i++)
    if (a[i] != 0) return false;
  // Ten zero bytes and two 0xFF mark the mapped form; the IPv4 address is then bytes 12 to 15.
  return a[10] == 0xFF && a[11] == 0xFF;
}

bool isLoopback(const uint8_t* a, size_t bytes) {
  if (bytes == 4) return a[0] == 127;
  if (isV4Mapped(a, bytes)) return a[12] == 127;
  if (bytes != 16) return false;
  for (int i = 0; i < 15; i++)
    if (a[i] != 0) return false;
  return a[15] == 1;
}

AddrScope addressScope(const uint8_t* a, size_t bytes) {
  // Recurses once at most, since a 4-byte address is never mapped.
  if (isV4Mapped(a, bytes)) return addressScope(a + 12, 4);
  if (bytes == 4) {
    // Masking with 0xF0 accepts second bytes 16 to 31: 172.31 is private, 172.32 is public.
    if (a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168))
      return AddrScope::privateNet;
    if (a[0] == 169 && a[1] == 254) return AddrScope::linkLocal;
    return AddrScope::publicNet;
  }
  if ((a[0] & 0xFE) == 0xFC) return AddrScope::privateNet;                 // fc00::/7
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return AddrScope::linkLocal;  // fe80::/10
  return AddrScope::publicNet;
}

std::string scopeText(AddrScope s) {
  switch (s) {
    case AddrScope::privateNet:
      return "частный";
    case AddrScope::linkLocal:
      return "link-local";
    default:
      return "публичный";
  }
}

TermMessage parseTermMessage(std::string_view data, bool text) {
  TermMessage m;
  // The default kind is input, so each early return hands the message to the shell as typed,
  // including pasted JSON that is no resize. Binary messages are never parsed.
  if (!text || data.empty() || data.front() != '{') return m;
  boost::system::error_code ec;
  json::value v = json::parse(data, ec);
  if (ec || !v.is_object()) return m;
  const auto& o = v.as_object();
  auto type = o.if_contains("type");
  if (!type || !type->is_string() || type->as_string() != "resize") return m;
  // The parser may store a whole number as signed or unsigned, so both are accepted. 80 passes; 0,
  // 65536, 80.0 and "80" do not.
  auto size = [&](const char* key) -> std::optional<uint16_t> {
    auto f = o.if_contains(key);
    if (!f) return std::nullopt;
    if (f->is_uint64() && f->as_uint64() >= 1 && f->as_uint64() <= 65535)
      return uint16_t(f->as_uint64());
    if (f->is_int64() && f->as_int64() >= 1 && f->as_int64() <= 65535)
      return uint16_t(f->as_int64());
    return std::nullopt;
  };
  auto cols = size("cols"), rows = size("rows");
  // Once the type says resize, the message can no longer count as input; cols 80 with rows 0 ends
  // here.
  if (!cols || !rows) {
    m.kind = TermMessage::badResize;
    return m;
  }
  m.kind = TermMessage::resize;
  m.cols = *cols;
  m.rows = *rows;
  return m;
}

Status checkSetupWord(const std::string& word, const std::vector<std::string>& versions) {
  if (word == "none") return {};
  for (const auto& v : versions)
    if (word == v) return {};
  std::string list;
  for (const auto& v : versions) list += (list.empty() ? "" : ", ") + v;
  return userErr("неизвестная версия PHP «{}»: укажите одну из {} или none", word, list);
}

// /run is normally emptied at boot, so its folder has to be declared for re-creation. Setup
// compares the whole text with the installed file, so any edit here causes a rewrite.
std::string renderTmpfiles() {
  return "d /run/zenivolta-php 0755 root root -\n"
         "d /var/log/zenivolta 0755 root root -\n"
         "d /var/log/zenivolta/sites 0755 root root -\n";
}

std::string renderLogrotate() {
  // The site logs' folders are root's (root:<user>, 0750): logrotate, running as root, never
  // walks a path a site user can change. copytruncate keeps each file's owner (the PHP log is
  // the user's) and nginx's open descriptors.
  return "/var/log/zenivolta/sites/*/*.log {\n"
         "    daily\n"
         "    rotate 14\n"
         "    compress\n"
         "    delaycompress\n"
         "    missingok\n"
         "    notifempty\n"
         "    copytruncate\n"
         "}\n";
}

std::string systemdWord(std::string_view w) {
  // An empty word counts as not plain and comes out as a pair of quotes; unquoted, the argument
  // would vanish from the command line.
  bool plain = !w.empty();
  for (char c : w)
    plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '/' || c == '.' || c == '_' || c == '-' || c == ':' || c == '[' ||
                      c == ']' || c == ',' || c == '+' || c == '=');
  if (plain) return std::string(w);
  std::string out = "\"";
  for (char c : w) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';  // a specifier otherwise
    if (c == '$') out += '$';  // a variable otherwise
    // A raw newline would end the unit's line, so it is written as an escape and the character
    // itself is skipped.
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

std::string renderUnit(const std::string& home, const std::string& listen) {
  // The path is joined before quoting so that it stays one word: home "/opt/z v" gives "/opt/z
  // v/zenivolta" in quotes, followed by -home "/opt/z v".
  std::string exec = systemdWord(home + "/zenivolta");
  if (home != "/usr/local/zenivolta") exec += " -home " + systemdWord(home);
  if (listen != ":3333") exec += " -listen " + systemdWord(listen);
  return "[Unit]\n"
         "Description=ZENIVOLTA — панель управления сервером\n"
         "After=network.target\n"
         "\n"
         "[Service]\n"
         "ExecStart=" +
         exec +
         "\n"
         "Restart=always\n"
         "RestartSec=3\n"
         "LimitNOFILE=65535\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

}  // namespace zv
