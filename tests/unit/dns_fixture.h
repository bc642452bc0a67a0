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
#include "dns/model.h"

namespace zvtest {

// A stored record; the type is one of the set's names.
inline zv::DNSRecord rec(std::string name, std::string_view type, std::string value,
                         int64_t ttl = 0, int64_t prio = 0) {
  zv::DNSRecord r;
  r.Name = std::move(name);
  r.Type = zv::enumFrom<zv::DNSType>(type).value();
  r.Value = std::move(value);
  r.TTL = ttl;
  r.Prio = prio;
  return r;
}

// A record as a request sends it, its type any text.
inline zv::RecordIn input(std::string name, std::string type, std::string value, int64_t ttl = 0,
                          int64_t prio = 0) {
  return {"", std::move(name), std::move(type), ttl, prio, std::move(value)};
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
  zv::RecordIn r;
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
      {input("", "a", "192.0.2.1"), ""},
      {input("www", "A", "192.0.2.1"), ""},
      {input("*", "A", "192.0.2.1"), ""},
      {input("*.dev", "A", "192.0.2.1"), ""},
      {input(l63 + ".x", "A", "192.0.2.1"), ""},
      {input(l64, "A", "192.0.2.1"), "Неверное имя записи: " + l64},
      {input("a..b", "A", "192.0.2.1"), "Неверное имя записи: a..b"},
      {input("$INCLUDE", "A", "192.0.2.1"), "Неверное имя записи: $INCLUDE"},
      {input("www (", "A", "192.0.2.1"), "Неверное имя записи: www ("},
      {input("w\nw", "A", "192.0.2.1"), "Неверное имя записи: w\nw"},
      {input("w;w", "BOGUS", "x"), "Неверное имя записи: w;w"},
      {input("-www", "A", "192.0.2.1"), "Неверное имя записи: -www"},
      {input("www.*", "A", "192.0.2.1"), "Неверное имя записи: www.*"},
      // absolute owner names stay inside the zone
      {input("www.example.com.", "A", "192.0.2.1"), ""},
      {input("Example.COM.", "A", "192.0.2.1"), ""},
      {input("example.org.", "A", "192.0.2.1"), "Имя записи вне зоны: example.org."},
      {input("badexample.com.", "A", "192.0.2.1"), "Имя записи вне зоны: badexample.com."},
      {input("com.", "A", "192.0.2.1"), "Имя записи вне зоны: com."},
      // an owner longer than a domain name may be
      {input(long4, "A", "192.0.2.1"), "Неверное имя записи: " + long4},
      // type, then TTL
      {input("www", "PTR", "x"), "Неподдерживаемый тип записи"},
      {input("www", "SOA", "x", 10), "Неподдерживаемый тип записи"},
      {input("www", "A", "192.0.2.1", 59), "TTL от 60 до 604800 секунд"},
      {input("www", "A", "192.0.2.1", 604801), "TTL от 60 до 604800 секунд"},
      {input("www", "A", "192.0.2.1", -60), "TTL от 60 до 604800 секунд"},
      {input("www", "A", "192.0.2.1", 60), ""},
      {input("www", "A", "192.0.2.1", 604800), ""},
      {input("www", "A", "x;y", 59), "TTL от 60 до 604800 секунд"},
      // characters
      {input("www", "CNAME", "a;b"), "Недопустимые символы в значении"},
      {input("www", "A", "192.0.2.1\n$INCLUDE /etc/shadow"), "Недопустимые символы в значении"},
      {input("www", "MX", "mail\rx"), "Недопустимые символы в значении"},
      {input("@", "TXT", "v=spf1 a; mx"), ""},
      {input("@", "TXT", "a\nb"), "Значение — одна строка"},
      {input("@", "TXT", "a\rb"), "Значение — одна строка"},
      // other control bytes stay inside the quotes, where BIND takes them as they are
      {input("@", "TXT", std::string("a\0b", 3)), ""},
      {input("@", "TXT", "a\x1b[0m"), ""},
      {input("@", "TXT", "tab\tinside"), ""},
      // A and AAAA
      {input("www", "A", "2001:db8::1"), "A-запись: нужен IPv4-адрес"},
      {input("www", "A", "::ffff:192.0.2.1"), "A-запись: нужен IPv4-адрес"},
      {input("www", "A", "192.0.2"), "A-запись: нужен IPv4-адрес"},
      {input("www", "A", "192.0.2.001"), "A-запись: нужен IPv4-адрес"},
      {input("www", "A", "192.0.2.1 ( 1"), "A-запись: нужен IPv4-адрес"},
      {input("www", "AAAA", "2001:db8::1"), ""},
      {input("www", "AAAA", "192.0.2.1"), "AAAA-запись: нужен IPv6-адрес"},
      {input("www", "AAAA", "::ffff:192.0.2.1"), "AAAA-запись: нужен IPv6-адрес"},
      {input("www", "AAAA", "fe80::1%eth0"), "AAAA-запись: нужен IPv6-адрес"},
      // CAA
      {input("@", "CAA", "0 issue \"letsencrypt.org\""), ""},
      {input("@", "CAA", "128 issuewild \"letsencrypt.org\""), ""},
      {input("@", "CAA", "0 iodef \"mailto:sec@example.com\""), ""},
      {input("@", "CAA", "0 issue \"letsencrypt.org; validationmethods=dns-01\""), ""},
      {input("@", "CAA", "0 issue \"a\"; b"), caa},
      {input("@", "CAA", "0 issue letsencrypt.org"), caa},
      {input("@", "CAA", "0 tag \"x\""), caa},
      {input("@", "CAA", "256 issue \"x\""), caa},
      {input("@", "CAA", "0 issue \"x\\\""), caa},
      {input("@", "CAA", "0 issue \"\""), caa},
      {input("@", "CAA", "0 issue \"a\nb\""), "Недопустимые символы в значении"},
      // SRV
      {input("_sip._tcp", "SRV", "5 5060 sip", 0, 10), ""},
      {input("_sip._tcp", "SRV", "0 65535 sip.example.net."), ""},
      {input("_sip._tcp", "SRV", "5 5060"), srv},
      {input("_sip._tcp", "SRV", "5 5060 sip extra"), srv},
      {input("_sip._tcp", "SRV", "x 5060 sip"), srv},
      {input("_sip._tcp", "SRV", "5 65536 sip"), srv},
      {input("_sip._tcp", "SRV", "-1 5060 sip"), srv},
      {input("_sip._tcp", "SRV", "5 5060 (sip"), srv},
      {input("_sip._tcp", "SRV", "5 5060 $INCLUDE"), srv},
      {input("_sip._tcp", "SRV", "5 5060 sip", 0, 65536), "Приоритет SRV от 0 до 65535"},
      // TXT
      {input("@", "TXT", "   "), "TXT: пустое значение"},
      {input("@", "TXT", "\"one\" \"two\""), ""},
      {input("@", "TXT", "\"esc\\\"aped\" \"\\065\""), ""},
      {input("@", "TXT", "\"" + std::string(255, 'x') + "\""), ""},
      {input("@", "TXT", "\"" + std::string(256, 'x') + "\""), txtq},
      {input("@", "TXT", "\"unbalanced"), txtq},
      {input("@", "TXT", "\"a\" ( 1"), txtq},
      {input("@", "TXT", "\"a\" $INCLUDE /etc/passwd"), txtq},
      {input("@", "TXT", "\"a\"\"b\""), txtq},
      {input("@", "TXT", "\"a\\\""), txtq},
      {input("@", "TXT", "\"\\999\""), txtq},
      {input("@", "TXT", "\"a\" ; comment"), txtq},
      {input("@", "TXT", "plain \"quote\" (paren) $INCLUDE \\ back ; semi"), ""},
      {input("@", "TXT", std::string(600, 'z') + "ж\"\\"), ""},
      // host names
      {input("www", "CNAME", "@"), ""},
      {input("www", "CNAME", "host.example.net."), ""},
      {input("www", "CNAME", "bad name"), "CNAME: укажите имя хоста"},
      {input("@", "NS", "(ns1"), "NS: укажите имя хоста"},
      {input("@", "MX", "$ORIGIN"), "MX: укажите имя хоста"},
      {input("@", "MX", "mail", 0, 65536), "Приоритет MX от 0 до 65535"},
      {input("@", "MX", "mail", 0, -1), "Приоритет MX от 0 до 65535"},
      {input("@", "MX", "bad host", 0, -1), "MX: укажите имя хоста"},
      {input("@", "MX", "mx.example.net.", 0, 65535), ""},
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
