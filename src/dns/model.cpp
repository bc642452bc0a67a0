/*
 * Checks and normalises record input and supplies the text conversions that zone rendering uses.
 * validateRecord turns a RecordIn into a DNSRecord whose value stays as typed, apart from
 * trimming; names are completed with the zone and TXT text is quoted only when the zone is
 * rendered, through absoluteName and txtQuote. The checks therefore have to refuse whatever would
 * change the meaning of a zone-file line. Serial numbers and the choice of a default address are
 * worked out here too, from values passed in or from the clock.
 */
#include "dns/model.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include <re2/re2.h>

#include "core/names.h"

namespace zv {

namespace {

// A label is one character plus up to 62 more, so 63 at most, and cannot begin with a hyphen.
// Underscores pass, as in _dmarc, and a wildcard is accepted only as the whole leftmost label.
const RE2& nameRe() {
  static const RE2 re(
      R"(^(@|\*|(\*\.)?[a-zA-Z0-9_]([a-zA-Z0-9_-]{0,62})(\.[a-zA-Z0-9_]([a-zA-Z0-9_-]{0,62}))*\.?)$)");
  return re;
}

// Used for record targets, so it has no wildcard; "@" is accepted because absoluteName turns it
// into the zone itself.
const RE2& hostRe() {
  static const RE2 re(R"(^(@|[a-zA-Z0-9_]([a-zA-Z0-9_-]{0,62})(\.[a-zA-Z0-9_-]{1,63})*\.?)$)");
  return re;
}

// Exactly one space between the parts and a lower-case tag. The pattern limits the flags to three
// digits; validateRecord checks their range.
const RE2& caaRe() {
  static const RE2 re(R"re(^(\d{1,3}) (issue|issuewild|iodef) "([^"]+)"$)re");
  return re;
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}
bool isSpaceByte(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// A 16-bit unsigned number written in plain digits.
bool uint16Text(std::string_view s) {
  // Five digits at most, so the number cannot overflow: 99999 parses and then fails the 65535
  // limit. from_chars accepts no sign for an unsigned type.
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && v <= 65535;
}

// A pre-quoted TXT value: one or more complete "..." strings separated by blanks, each at most
// 255 bytes once its escapes (\X and \DDD) are read, nothing outside the quotes.
bool quotedStrings(std::string_view s) {
  size_t i = 0;
  bool any = false;
  while (i < s.size()) {
    if (any) {
      // A blank must separate two strings, so "a""b" is refused; blanks after the last one are
      // accepted.
      if (!isBlank(s[i])) return false;
      while (i < s.size() && isBlank(s[i])) i++;
      if (i == s.size()) return true;
    }
    if (s[i] != '"') return false;
    i++;
    size_t bytes = 0;
    for (;;) {
      if (i >= s.size()) return false;  // unterminated
      char c = s[i];
      if (c == '"') {
        i++;
        break;
      }
      if (c == '\\') {
        if (i + 1 >= s.size()) return false;
        if (s[i + 1] >= '0' && s[i + 1] <= '9') {
          if (i + 3 >= s.size()) return false;
          int v = 0;
          for (int k = 1; k <= 3; k++) {
            char d = s[i + k];
            if (d < '0' || d > '9') return false;
            v = v * 10 + (d - '0');
          }
          // \DDD is a decimal byte value, so \255 passes and \256 does not.
          if (v > 255) return false;
          i += 4;
        } else {
          i += 2;
        }
      } else {
        i++;
      }
      // An escape counts as the one byte it stands for: a\"\065 adds three.
      bytes++;
    }
    if (bytes > 255) return false;
    any = true;
  }
  return any;
}

// The owner name as BIND will read it, without the final dot.
std::string fullOwner(std::string_view name, std::string_view zone) {
  if (name == "@") return std::string(zone);
  if (name.ends_with('.')) return std::string(name.substr(0, name.size() - 1));
  return std::string(name) + "." + std::string(zone);
}

uint32_t ipv4Number(std::string_view s) {
  in_addr a{};
  std::string t(s);
  if (inet_pton(AF_INET, t.c_str(), &a) != 1) return 0;
  return ntohl(a.s_addr);
}

bool privateIPv4(uint32_t v) {
  auto in = [v](uint32_t net, int bits) { return (v >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) ||  // RFC 1918
         in(0x64400000, 10) ||                                             // shared 100.64/10
         in(0xA9FE0000, 16);                                               // link-local
}

}  // namespace

// The fields are views into s, so its text must outlive them. Repeated or outer blanks give no
// empty fields.
std::vector<std::string_view> valueFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isBlank(s[i])) i++;
    size_t j = i;
    while (j < s.size() && !isBlank(s[j])) j++;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::vector<std::string> splitNameservers(std::string_view text) {
  std::string t(text);
  for (char& c : t)
    if (c == ',' || isSpaceByte(c)) c = ' ';
  std::vector<std::string> out;
  // Copied into strings because the views point into the local t.
  for (auto f : valueFields(t)) out.emplace_back(f);
  return out;
}

bool isIPv4(std::string_view s) {
  in_addr a{};
  std::string t(s);
  return inet_pton(AF_INET, t.c_str(), &a) == 1;
}

bool isIPv6(std::string_view s) {
  in6_addr a{};
  std::string t(s);
  return inet_pton(AF_INET6, t.c_str(), &a) == 1 && !IN6_IS_ADDR_V4MAPPED(&a);
}

// The final dot is dropped before the search, so "ns1." fails like "ns1", and so does "@".
bool validNameserver(std::string_view host) {
  if (!RE2::FullMatch(host, hostRe())) return false;
  std::string_view h = host;
  if (h.ends_with('.')) h.remove_suffix(1);
  return h.find('.') != std::string_view::npos;
}

bool validZoneEmail(std::string_view email) {
  // Only characters that mean nothing to the zone-file reader; the local part becomes one
  // label of the SOA mailbox, so it is limited to 63 bytes like any label.
  static const RE2 re(
      R"(^([A-Za-z0-9._%+=!#&'*/?^`{|}~-]{1,63})@([A-Za-z0-9_-]{1,63}\.)+[A-Za-z0-9-]{1,63}$)");
  return RE2::FullMatch(email, re);
}

const DNSTypeRule& dnsTypeRule(DNSType type) {
  for (const auto& rule : kDNSTypeRules)
    if (rule.type == type) return rule;
  return kDNSTypeRules[0];  // every enumerator has its row
}

Result<DNSRecord> validateRecord(RecordIn& r, std::string_view zone) {
  r.Name = trim(r.Name);
  r.Value = trim(r.Value);
  r.Type = upper(r.Type);
  if (r.Name.empty()) r.Name = "@";

  if (!RE2::FullMatch(r.Name, nameRe())) return userErr("Неверное имя записи: {}", r.Name);
  // A relative name gets the zone appended and cannot leave it, so only absolute ones are tested.
  // The added dot keeps "badexample.com." out of example.com.
  if (r.Name.ends_with('.')) {
    const std::string owner = lower(r.Name.substr(0, r.Name.size() - 1));
    const std::string z = lower(zone);
    if (owner != z && !owner.ends_with("." + z)) return userErr("Имя записи вне зоны: {}", r.Name);
  }
  // 253 is the longest a domain name can be when written without its final dot.
  if (fullOwner(r.Name, zone).size() > 253) return userErr("Неверное имя записи: {}", r.Name);

  const auto type = enumFrom<DNSType>(r.Type);
  if (!type) return userErr("Неподдерживаемый тип записи");
  // A TTL of 0 means the record has none of its own, and renderZone leaves the field blank.
  if (r.TTL != 0 && (r.TTL < 60 || r.TTL > 604800)) return userErr("TTL от 60 до 604800 секунд");

  using enum DNSType;
  // A line break would end the record's line in the zone file, and an unquoted ";" would start a
  // comment there. TXT may hold ";" because it is written in quotes.
  const bool lineBreak = r.Value.find_first_of("\r\n") != std::string::npos;
  if (*type == TXT) {
    if (lineBreak) return userErr("Значение — одна строка");
  } else if (lineBreak || (*type != CAA && r.Value.find(';') != std::string::npos)) {
    // A CAA value keeps ";" inside its quotes (parameters such as validationmethods); its own
    // pattern below leaves no room for one outside them.
    return userErr("Недопустимые символы в значении");
  }

  switch (*type) {
    case A:
      if (!isIPv4(r.Value)) return userErr("A-запись: нужен IPv4-адрес");
      break;
    case AAAA:
      if (!isIPv6(r.Value)) return userErr("AAAA-запись: нужен IPv6-адрес");
      break;
    case CAA: {
      std::string flags, text;
      // stoi runs only after the pattern has matched, on one to three digits, so it cannot throw.
      // A backslash is refused because the value is written out unescaped.
      if (!RE2::FullMatch(r.Value, caaRe(), &flags, nullptr, &text) || std::stoi(flags) > 255 ||
          text.find('\\') != std::string::npos)
        return userErr("CAA: например 0 issue \"{}\"", kCAAIssuer);
      break;
    }
    case SRV: {
      // The value holds weight, port and host; the priority comes separately in Prio.
      auto f = valueFields(r.Value);
      if (f.size() != 3 || !uint16Text(f[0]) || !uint16Text(f[1]) ||
          !RE2::FullMatch(f[2], hostRe()))
        return userErr("SRV: значение в виде «вес порт хост», например: 5 5060 sip.example.com.");
      break;
    }
    case TXT:
      if (r.Value.empty()) return userErr("TXT: пустое значение");
      // Text that does not start with a quote is escaped by txtQuote; pre-quoted text is written
      // as it stands, so its syntax must be right already.
      if (r.Value.starts_with('"') && !quotedStrings(r.Value))
        return userErr(
            "TXT: значение в кавычках — строки в двойных кавычках через пробел, до 255 байт "
            "каждая");
      break;
    case CNAME:
    case MX:
    case NS:
      if (!RE2::FullMatch(r.Value, hostRe())) return userErr("{}: укажите имя хоста", r.Type);
      break;
  }
  // Other types keep any Prio they were sent, but rendering does not write it.
  if (dnsTypeRule(*type).priority && (r.Prio < 0 || r.Prio > 65535))
    return userErr("Приоритет {} от 0 до 65535", r.Type);

  DNSRecord out;
  out.ID = r.ID;
  out.Name = r.Name;
  out.Type = *type;
  out.TTL = r.TTL;
  out.Prio = r.Prio;
  out.Value = r.Value;
  return out;
}

uint32_t serialBase(const LocalTm& t) {
  // For 9 March 2025: 20250309 * 100 = 2025030900, which still fits in 32 bits.
  return uint32_t((uint64_t(t.year) * 10000 + uint64_t(t.month) * 100 + uint64_t(t.day)) * 100);
}

uint32_t nextSerial(uint32_t old, uint32_t base) {
  // With base 2025030900, an old 2025030807 gives the base and 2025030900 gives 2025030901. After
  // 2025030999 the count runs on into the next day's range, and that day continues from there, so
  // the serial does not step back.
  return old < base ? base : old + 1;
}

uint32_t nextSerial(uint32_t old) {
  return nextSerial(old, serialBase(localTime(Time::now())));
}

std::string txtQuote(std::string_view in) {
  const std::string text = trim(in);
  if (text.starts_with('"')) return text;
  std::string out;
  size_t pos = 0;
  // The body runs once even for empty text, which gives "". Pieces are cut before escaping, since
  // the 255-byte limit counts unescaped bytes: 600 bytes become 250, 250 and 100.
  do {
    std::string_view piece = std::string_view(text).substr(pos, 250);
    pos += piece.size();
    if (!out.empty()) out += ' ';
    out += '"';
    for (char c : piece) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    out += '"';
  } while (pos < text.size());
  return out;
}

std::string absoluteName(std::string_view value, std::string_view zone) {
  if (value.empty() || value == "@") return std::string(zone) + ".";
  if (value.ends_with('.')) return std::string(value);
  return std::string(value) + "." + std::string(zone) + ".";
}

std::string soaMailbox(std::string_view email, std::string_view zone) {
  std::string box;
  if (email.empty()) {
    box = "hostmaster." + std::string(zone);
  } else if (auto at = email.find('@'); at == std::string_view::npos) {
    box = email;
  } else {
    // The first label of the mailbox is the local part: its own dots must not split it.
    for (char c : email.substr(0, at)) {
      if (c == '.') box += '\\';
      box += c;
    }
    box += '.';
    box += email.substr(at + 1);
  }
  // renderZone adds the final dot itself, so one given here would be doubled.
  if (box.ends_with('.')) box.pop_back();
  return box;
}

std::string lastLines(std::string_view text, size_t n) {
  const std::string t = trim(text);
  const auto lines = splitLines(t);
  // The comparison keeps the unsigned subtraction from wrapping when there are fewer than n lines.
  size_t from = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); i++) {
    if (i > from) out += " / ";
    out += lines[i];
  }
  return out;
}

std::string defaultIP(const std::set<std::string>& ips) {
  std::string fallback;
  for (const auto& ip : ips) {
    uint32_t v = ipv4Number(ip);
    if (v == 0 || (v >> 24) == 127) continue;  // not IPv4, or loopback: never the server's
    if (!privateIPv4(v)) return ip;
    if (fallback.empty()) fallback = ip;
  }
  return fallback;
}

}  // namespace zv
