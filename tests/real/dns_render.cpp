// Writes the zones and BIND configuration the panel renders into a directory, for the
// named-checkzone / named-checkconf run of tests/real/dns.sh:
//   zv-dns-render <dir>
// <dir>/cases/<n>.db   one zone "example.com" per record the validation table accepts
// <dir>/zones/<z>.db   the sample zone and new zones as newZone makes them, with
//                      <dir>/zones.conf listing them (zone directory <dir>/zones)
// <dir>/named.conf.rhel.1, .2   the RHEL main configuration edited once and twice
// <dir>/named.conf.options      the Debian options file
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/globals.h"
#include "dns/apply.h"
#include "dns/model.h"
#include "dns/render.h"
#include "unit/dns_fixture.h"

using namespace zv;

static void put(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <dir>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  serverAddresses = [] { return std::set<std::string>{"192.0.2.10"}; };

  int n = 0, refused = 0;
  for (auto c : zvtest::validationCases()) {
    auto checked = validateRecord(c.r, "example.com");
    if (!checked) {
      refused++;
      continue;
    }
    DNSZone z;
    z.Name = "example.com";
    z.TTL = 3600;
    z.Serial = 1;
    z.Records = {zvtest::rec("@", "NS", "ns.example.net."), *checked};
    put(dir / "cases" / (std::to_string(++n) + ".db"), renderZone(z));
  }

  std::vector<DNSZone> zones = {zvtest::sampleZone()};
  struct New {
    const char* domain;
    const char* ip;
    std::vector<std::string> ns;
    bool mail;
  };
  for (const auto& w : std::vector<New>{
           {"example.net", "192.0.2.10", {}, true},
           {"example.org", "2001:db8::10", {}, false},
           {"пример.рф", "", {"ns1.xn--e1afmkfd.xn--p1ai.", "ns.example.net."}, true},
           {"glue.example", "192.0.2.10", {"ns1.glue.example", "ns2.glue.example."}, false},
       }) {
    auto z = newZone(w.domain, w.ip, w.ns, w.mail);
    if (!z) {
      std::fprintf(stderr, "newZone %s: %s\n", w.domain, z.error().text.c_str());
      return 1;
    }
    z->Serial = nextSerial(z->Serial);
    zones.push_back(*z);
  }
  for (const auto& z : zones) put(dir / "zones" / (z.Name + ".db"), renderZone(z));
  put(dir / "zones.conf", renderZonesConf(zones, (dir / "zones").string()));

  const std::string list = (dir / "zones.conf").string();
  const std::string once = editNamedConf(zvtest::readFixture("named.conf.rhel"), list);
  put(dir / "named.conf.rhel.1", once);
  put(dir / "named.conf.rhel.2", editNamedConf(once, list));
  put(dir / "named.conf.options", kBindOptions);
  std::printf("%d accepted records, %d refused, %zu zones\n", n, refused, zones.size());
  return 0;
}
