// Zones and records shared by the DNS unit tests and the real named-checkzone run of
// tests/real/dns.sh, so every zone the unit tables render is also read by BIND itself.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/state.h"

namespace zvtest {

inline zv::DNSRecord rec(std::string name, std::string type, std::string value, int64_t ttl = 0,
                         int64_t prio = 0) {
  zv::DNSRecord r;
  r.Name = std::move(name);
  r.Type = std::move(type);
  r.Value = std::move(value);
  r.TTL = ttl;
  r.Prio = prio;
  return r;
}

// One record of every type, with relative, absolute and apex names, quoting and a SOA mailbox
// whose local part holds a dot.
inline zv::DNSZone sampleZone() {
  zv::DNSZone z;
  z.Name = "example.com";
  z.Serial = 2026121401;
  z.Email = "first.last@example.com";
  z.TTL = 3600;
  z.Records = {
      rec("@", "NS", "ns1"),
      rec("ns1", "A", "192.0.2.10"),
      rec("@", "A", "192.0.2.10", 300),
      rec("www", "A", "192.0.2.11"),
      rec("@", "AAAA", "2001:db8::10"),
      rec("ftp", "CNAME", "@"),
      rec("cdn", "CNAME", "edge.example.net."),
      rec("shop", "CNAME", "www.example.com."),
      rec("@", "MX", "mail", 0, 10),
      rec("@", "MX", "mx.example.net.", 0, 20),
      rec("@", "TXT", "v=spf1 a mx ~all"),
      rec("_dmarc", "TXT", "v=DMARC1; p=none"),
      rec("pre", "TXT", "\"already\" \"quoted\""),
      rec("_sip._tcp", "SRV", "10 5060 sip", 0, 5),
      rec("@", "CAA", "0 issue \"letsencrypt.org\""),
      rec("@", "NS", "ns.example.net."),
      rec("mail", "A", "192.0.2.12"),
  };
  return z;
}

struct ValidationCase {
  zv::DNSRecord r;
  std::string err;  // empty = accepted
};

// The validation table: every message in its order, and hostile values. Records it accepts are
// each rendered into a zone of their own and read by named-checkzone in tests/real.
inline std::vector<ValidationCase> validationCases() {
  const std::string srv = "SRV: значение в виде «вес порт хост», например: 5 5060 sip.example.com.";
  const std::string caa = "CAA: например 0 issue \"letsencrypt.org\"";
  const std::string txtq =
      "TXT: значение в кавычках — строки в двойных кавычках через пробел, до 255 байт каждая";
  const std::string l63(63, 'a'), l64(64, 'a');
  const std::string long4 = l63 + "." + l63 + "." + l63 + "." + l63;
  return {
      // name
      {rec("", "a", "192.0.2.1"), ""},
      {rec("www", "A", "192.0.2.1"), ""},
      {rec("*", "A", "192.0.2.1"), ""},
      {rec("*.dev", "A", "192.0.2.1"), ""},
      {rec(l63 + ".x", "A", "192.0.2.1"), ""},
      {rec(l64, "A", "192.0.2.1"), "Неверное имя записи: " + l64},
      {rec("a..b", "A", "192.0.2.1"), "Неверное имя записи: a..b"},
      {rec("$INCLUDE", "A", "192.0.2.1"), "Неверное имя записи: $INCLUDE"},
      {rec("www (", "A", "192.0.2.1"), "Неверное имя записи: www ("},
      {rec("w\nw", "A", "192.0.2.1"), "Неверное имя записи: w\nw"},
      {rec("w;w", "BOGUS", "x"), "Неверное имя записи: w;w"},
      {rec("-www", "A", "192.0.2.1"), "Неверное имя записи: -www"},
      {rec("www.*", "A", "192.0.2.1"), "Неверное имя записи: www.*"},
      // absolute owner names stay inside the zone
      {rec("www.example.com.", "A", "192.0.2.1"), ""},
      {rec("Example.COM.", "A", "192.0.2.1"), ""},
      {rec("example.org.", "A", "192.0.2.1"), "Имя записи вне зоны: example.org."},
      {rec("badexample.com.", "A", "192.0.2.1"), "Имя записи вне зоны: badexample.com."},
      {rec("com.", "A", "192.0.2.1"), "Имя записи вне зоны: com."},
      // an owner longer than a domain name may be
      {rec(long4, "A", "192.0.2.1"), "Неверное имя записи: " + long4},
      // type, then TTL
      {rec("www", "PTR", "x"), "Неподдерживаемый тип записи"},
      {rec("www", "SOA", "x", 10), "Неподдерживаемый тип записи"},
      {rec("www", "A", "192.0.2.1", 59), "TTL от 60 до 604800 секунд"},
      {rec("www", "A", "192.0.2.1", 604801), "TTL от 60 до 604800 секунд"},
      {rec("www", "A", "192.0.2.1", -60), "TTL от 60 до 604800 секунд"},
      {rec("www", "A", "192.0.2.1", 60), ""},
      {rec("www", "A", "192.0.2.1", 604800), ""},
      {rec("www", "A", "x;y", 59), "TTL от 60 до 604800 секунд"},
      // characters
      {rec("www", "CNAME", "a;b"), "Недопустимые символы в значении"},
      {rec("www", "A", "192.0.2.1\n$INCLUDE /etc/shadow"), "Недопустимые символы в значении"},
      {rec("www", "MX", "mail\rx"), "Недопустимые символы в значении"},
      {rec("@", "TXT", "v=spf1 a; mx"), ""},
      {rec("@", "TXT", "a\nb"), "Значение — одна строка"},
      {rec("@", "TXT", "a\rb"), "Значение — одна строка"},
      // other control bytes stay inside the quotes, where BIND takes them as they are
      {rec("@", "TXT", std::string("a\0b", 3)), ""},
      {rec("@", "TXT", "a\x1b[0m"), ""},
      {rec("@", "TXT", "tab\tinside"), ""},
      // A and AAAA
      {rec("www", "A", "2001:db8::1"), "A-запись: нужен IPv4-адрес"},
      {rec("www", "A", "::ffff:192.0.2.1"), "A-запись: нужен IPv4-адрес"},
      {rec("www", "A", "192.0.2"), "A-запись: нужен IPv4-адрес"},
      {rec("www", "A", "192.0.2.001"), "A-запись: нужен IPv4-адрес"},
      {rec("www", "A", "192.0.2.1 ( 1"), "A-запись: нужен IPv4-адрес"},
      {rec("www", "AAAA", "2001:db8::1"), ""},
      {rec("www", "AAAA", "192.0.2.1"), "AAAA-запись: нужен IPv6-адрес"},
      {rec("www", "AAAA", "::ffff:192.0.2.1"), "AAAA-запись: нужен IPv6-адрес"},
      {rec("www", "AAAA", "fe80::1%eth0"), "AAAA-запись: нужен IPv6-адрес"},
      // CAA
      {rec("@", "CAA", "0 issue \"letsencrypt.org\""), ""},
      {rec("@", "CAA", "128 issuewild \"letsencrypt.org\""), ""},
      {rec("@", "CAA", "0 iodef \"mailto:sec@example.com\""), ""},
      {rec("@", "CAA", "0 issue \"letsencrypt.org; validationmethods=dns-01\""), ""},
      {rec("@", "CAA", "0 issue \"a\"; b"), caa},
      {rec("@", "CAA", "0 issue letsencrypt.org"), caa},
      {rec("@", "CAA", "0 tag \"x\""), caa},
      {rec("@", "CAA", "256 issue \"x\""), caa},
      {rec("@", "CAA", "0 issue \"x\\\""), caa},
      {rec("@", "CAA", "0 issue \"\""), caa},
      {rec("@", "CAA", "0 issue \"a\nb\""), "Недопустимые символы в значении"},
      // SRV
      {rec("_sip._tcp", "SRV", "5 5060 sip", 0, 10), ""},
      {rec("_sip._tcp", "SRV", "0 65535 sip.example.net."), ""},
      {rec("_sip._tcp", "SRV", "5 5060"), srv},
      {rec("_sip._tcp", "SRV", "5 5060 sip extra"), srv},
      {rec("_sip._tcp", "SRV", "x 5060 sip"), srv},
      {rec("_sip._tcp", "SRV", "5 65536 sip"), srv},
      {rec("_sip._tcp", "SRV", "-1 5060 sip"), srv},
      {rec("_sip._tcp", "SRV", "5 5060 (sip"), srv},
      {rec("_sip._tcp", "SRV", "5 5060 $INCLUDE"), srv},
      {rec("_sip._tcp", "SRV", "5 5060 sip", 0, 65536), "Приоритет SRV от 0 до 65535"},
      // TXT
      {rec("@", "TXT", "   "), "TXT: пустое значение"},
      {rec("@", "TXT", "\"one\" \"two\""), ""},
      {rec("@", "TXT", "\"esc\\\"aped\" \"\\065\""), ""},
      {rec("@", "TXT", "\"" + std::string(255, 'x') + "\""), ""},
      {rec("@", "TXT", "\"" + std::string(256, 'x') + "\""), txtq},
      {rec("@", "TXT", "\"unbalanced"), txtq},
      {rec("@", "TXT", "\"a\" ( 1"), txtq},
      {rec("@", "TXT", "\"a\" $INCLUDE /etc/passwd"), txtq},
      {rec("@", "TXT", "\"a\"\"b\""), txtq},
      {rec("@", "TXT", "\"a\\\""), txtq},
      {rec("@", "TXT", "\"\\999\""), txtq},
      {rec("@", "TXT", "\"a\" ; comment"), txtq},
      {rec("@", "TXT", "plain \"quote\" (paren) $INCLUDE \\ back ; semi"), ""},
      {rec("@", "TXT", std::string(600, 'z') + "ж\"\\"), ""},
      // host names
      {rec("www", "CNAME", "@"), ""},
      {rec("www", "CNAME", "host.example.net."), ""},
      {rec("www", "CNAME", "bad name"), "CNAME: укажите имя хоста"},
      {rec("@", "NS", "(ns1"), "NS: укажите имя хоста"},
      {rec("@", "MX", "$ORIGIN"), "MX: укажите имя хоста"},
      {rec("@", "MX", "mail", 0, 65536), "Приоритет MX от 0 до 65535"},
      {rec("@", "MX", "mail", 0, -1), "Приоритет MX от 0 до 65535"},
      {rec("@", "MX", "bad host", 0, -1), "MX: укажите имя хоста"},
      {rec("@", "MX", "mx.example.net.", 0, 65535), ""},
  };
}

// A file of tests/unit/fixtures/dns; a missing fixture ends the run rather than passing on
// empty text.
inline std::string readFixture(const std::string& name) {
  const std::string path = std::string(ZV_TESTS_DIR) + "/unit/fixtures/dns/" + name;
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "fixture %s missing\n", path.c_str());
    std::abort();
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace zvtest
