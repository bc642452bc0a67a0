/*
 * Compares rendered BIND text with exact expectations: zone files, the list of zones, the
 * per-system file layout and the edits made to an existing named.conf. Zones go in as plain
 * DNSZone values and come out as strings, so no name server is needed; the only file read is the
 * named.conf fixture. Tabs, line ends and the Russian header lines are part of what is compared,
 * so a change to the output format has to be made here too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns/render.h"
#include "dns_fixture.h"

using namespace zv;
using namespace zvtest;

// The stored order differs from the expected one on purpose: the second apex NS and the A record
// for mail come last in the sample but move up to join their types. A TTL of 0 leaves its column
// empty, giving two tabs, while 300 is written out. Relative targets gain the zone name, and the
// SRV priority 5 is put before the stored "10 5060 sip".
TEST(DNSRender, WholeZone) {
  DNSZone z = sampleZone();
  std::string got = renderZone(z);
  EXPECT_EQ(got,
            "; ZENIVOLTA: зона example.com. Файл перезаписывается панелью.\n"
            "$TTL 3600\n"
            "@\tIN\tSOA\tns1.example.com. first\\.last.example.com. ( 2026121401 3600 900 "
            "1209600 300 )\n"
            "@\t\tIN\tNS\tns1.example.com.\n"
            "@\t\tIN\tNS\tns.example.net.\n"
            "ns1\t\tIN\tA\t192.0.2.10\n"
            "@\t300\tIN\tA\t192.0.2.10\n"
            "www\t\tIN\tA\t192.0.2.11\n"
            "mail\t\tIN\tA\t192.0.2.12\n"
            "@\t\tIN\tAAAA\t2001:db8::10\n"
            "ftp\t\tIN\tCNAME\texample.com.\n"
            "cdn\t\tIN\tCNAME\tedge.example.net.\n"
            "shop\t\tIN\tCNAME\twww.example.com.\n"
            "@\t\tIN\tMX\t10 mail.example.com.\n"
            "@\t\tIN\tMX\t20 mx.example.net.\n"
            "@\t\tIN\tTXT\t\"v=spf1 a mx ~all\"\n"
            "_dmarc\t\tIN\tTXT\t\"v=DMARC1; p=none\"\n"
            "pre\t\tIN\tTXT\t\"already\" \"quoted\"\n"
            "_sip._tcp\t\tIN\tSRV\t5 10 5060 sip.example.com.\n"
            "@\t\tIN\tCAA\t0 issue \"letsencrypt.org\"\n");
}

TEST(DNSRender, SOADefaults) {
  DNSZone z;
  z.Name = "example.org";
  z.TTL = 600;
  z.Serial = 7;
  // The first NS belongs to www, so the primary must come from the second one, whose target "@"
  // expands to example.org. itself.
  z.Records = {rec("www", "NS", "ns.example.net."), rec("", "NS", "@")};
  // An NS record below the apex does not name the primary; an empty owner counts as the apex.
  EXPECT_EQ(renderZone(z),
            "; ZENIVOLTA: зона example.org. Файл перезаписывается панелью.\n"
            "$TTL 600\n"
            "@\tIN\tSOA\texample.org. hostmaster.example.org. ( 7 3600 900 1209600 300 )\n"
            "www\t\tIN\tNS\tns.example.net.\n"
            "@\t\tIN\tNS\texample.org.\n");
  // With no NS record at all, the primary falls back to ns1 under the zone.
  z.Records.clear();
  EXPECT_NE(renderZone(z).find("\tSOA\tns1.example.org. hostmaster.example.org. ("),
            std::string::npos);
}

// Types are grouped NS, A, MX whatever the stored order, and records of one type keep their
// relative order, so a1 stays before a2.
TEST(DNSRender, TypeOrderIsStable) {
  DNSZone z;
  z.Name = "example.com";
  z.TTL = 3600;
  z.Records = {rec("@", "MX", "mail", 0, 10), rec("a1", "A", "192.0.2.1"),
               rec("@", "NS", "ns1.example.net."), rec("a2", "A", "192.0.2.2")};
  std::string text = renderZone(z);
  // The searched strings include tabs so that they match a whole column; a bare "NS" could also
  // match inside other text.
  auto at = [&](const std::string& s) { return text.find(s); };
  EXPECT_LT(at("\tNS\t"), at("a1\t"));
  EXPECT_LT(at("a1\t"), at("a2\t"));
  EXPECT_LT(at("a2\t"), at("\tMX\t"));
}

TEST(DNSRender, ValuesByType) {
  DNSZone z;
  z.Name = "example.com";
  z.TTL = 3600;
  // Each record takes a different path through value rendering, so the order does not matter and
  // each line is looked up on its own.
  z.Records = {rec("_sip._tcp", "SRV", "10 5060 sip", 0, 5),
               rec("_x._udp", "SRV", "odd value", 0, 5),  // not three fields: as stored
               rec("big", "TXT", std::string(600, 'q')), rec("q", "TXT", R"(he said "hi")"),
               rec("neg", "A", "192.0.2.1", -5)};
  std::string text = renderZone(z);
  EXPECT_NE(text.find("_sip._tcp\t\tIN\tSRV\t5 10 5060 sip.example.com.\n"), std::string::npos);
  // The priority 5 is left out as well, because the value does not split into weight, port and
  // host.
  EXPECT_NE(text.find("_x._udp\t\tIN\tSRV\todd value\n"), std::string::npos);
  EXPECT_NE(text.find("big\t\tIN\tTXT\t\"" + std::string(250, 'q') + "\" \"" +
                      std::string(250, 'q') + "\" \"" + std::string(100, 'q') + "\"\n"),
            std::string::npos);
  EXPECT_NE(text.find("q\t\tIN\tTXT\t\"he said \\\"hi\\\"\"\n"), std::string::npos);
  // A negative TTL is treated like 0: the column stays empty and the record takes the zone's $TTL.
  EXPECT_NE(text.find("neg\t\tIN\tA\t192.0.2.1\n"), std::string::npos);
}

TEST(DNSRender, ZonesConfInByteOrder) {
  // Given out of order, so the expected text proves the sorting; the file path is the directory,
  // the zone name and ".db".
  std::vector<DNSZone> zones(3);
  zones[0].Name = "b.example";
  zones[1].Name = "a.example";
  zones[2].Name = "xn--e1afmkfd.xn--p1ai";
  EXPECT_EQ(
      renderZonesConf(zones, "/etc/bind/zenivolta"),
      "// ZENIVOLTA: список зон. Файл перезаписывается панелью.\n"
      "zone \"a.example\" {\n    type master;\n    file \"/etc/bind/zenivolta/a.example.db\";\n"
      "    allow-transfer { none; };\n};\n"
      "zone \"b.example\" {\n    type master;\n    file \"/etc/bind/zenivolta/b.example.db\";\n"
      "    allow-transfer { none; };\n};\n"
      "zone \"xn--e1afmkfd.xn--p1ai\" {\n    type master;\n"
      "    file \"/etc/bind/zenivolta/xn--e1afmkfd.xn--p1ai.db\";\n"
      "    allow-transfer { none; };\n};\n");
  // An empty list still yields the header line, not an empty file.
  EXPECT_EQ(renderZonesConf({}, "/x"),
            "// ZENIVOLTA: список зон. Файл перезаписывается панелью.\n");
}

TEST(DNSRender, DebianOptionsAndLayouts) {
  // The exact byte length catches any accidental edit to the options text, including whitespace
  // that the prefix check below would not reach.
  EXPECT_EQ(kBindOptions.size(), 229u);
  EXPECT_TRUE(
      kBindOptions.starts_with("// ZENIVOLTA\noptions {\n\tdirectory \"/var/cache/bind\";\n"));
  auto deb = bindLayout(OSFamily::debian);
  auto rhel = bindLayout(OSFamily::rhel);
  EXPECT_EQ(zonePath(deb, "example.com"), "/etc/bind/zenivolta/example.com.db");
  EXPECT_EQ(zonePath(rhel, "example.com"), "/var/named/zenivolta/example.com.db");
  EXPECT_EQ(rhel.includer, "/etc/named.conf");
  // RHEL has no options text of its own here; the next test covers editing its named.conf instead.
  EXPECT_TRUE(rhel.options.empty());
}

TEST(DNSRender, NamedConfEditsAreIdempotent) {
  const std::string conf = readFixture("named.conf.rhel");
  const std::string list = "/etc/named/zenivolta-zones.conf";
  std::string once = editNamedConf(conf, list);
  // Running the edit on its own result must change nothing, otherwise repeated runs would pile up
  // statements.
  EXPECT_EQ(editNamedConf(once, list), once);
  EXPECT_NE(once.find("listen-on port 53 { any; };"), std::string::npos);
  EXPECT_NE(once.find("listen-on-v6 port 53 { any; };"), std::string::npos);
  EXPECT_NE(once.find("allow-query     { any; };\n\tallow-recursion { localhost; };"),
            std::string::npos);
  // No loopback address may remain anywhere in the result, so the old listen lists must be
  // replaced and not merely extended.
  EXPECT_EQ(once.find("127.0.0.1"), std::string::npos);
  auto count = [](const std::string& s, const std::string& what) {
    size_t n = 0;
    // Resuming one character past each match makes the count include overlapping matches too.
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) n++;
    return n;
  };
  EXPECT_EQ(count(once, "allow-recursion"), 1u);
  EXPECT_EQ(count(once, "include \"/etc/named/zenivolta-zones.conf\";"), 1u);
  // The cache query list is a different statement and stays as it was.
  EXPECT_NE(once.find("allow-query-cache { localhost; };"), std::string::npos);
  // The include must be the last line and start on a line of its own.
  EXPECT_TRUE(once.ends_with("\ninclude \"/etc/named/zenivolta-zones.conf\";\n"));
}
