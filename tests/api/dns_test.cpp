// The DNS actions over HTTP against the built panel in demo mode, where zones are written under
// the demo root without BIND.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <string>

#include "support/demo_panel.h"

namespace {

namespace json = boost::json;

// Drives the DNS actions, and sites.start where a site brings its own zone, and checks changes
// both in the JSON answers and in the zone files written under the demo root. The fixture helpers
// build the request bodies: create() makes a zone, zone() and serial() read it back, and
// saveRecord() returns the error text, empty when the record was accepted. The tests use different
// zone names, so they do not collide. The panel-wide name servers are shared by new zones, so the
// test that sets them clears them again. Here str() turns anything but a string into "", so a
// wrong type shows up as a failed comparison.
std::string str(const json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : "";
}

class DNSAPI : public zvtest::DemoSuite<DNSAPI> {
 protected:
  std::string zoneFile(const std::string& zone) {
    return file("/etc/bind/zenivolta/" + zone + ".db");
  }
  std::string zoneList() { return file("/etc/bind/zenivolta-zones.conf"); }
  json::object zone(const std::string& name) {
    return data("dns.zone.get", R"({"name":")" + name + R"("})").at("zone").as_object();
  }
  // extra is pasted in before the closing brace, so it has to start with a comma, as in
  // ,"mail":true.
  json::object create(const std::string& name, const std::string& extra = "") {
    return data("dns.zone.create", R"({"name":")" + name + R"(","ip":"192.0.2.10")" + extra + "}")
        .as_object();
  }
  // record is inserted as raw JSON and must be a complete object.
  std::string saveRecord(const std::string& zone, const std::string& record) {
    return error("dns.record.save", R"({"zone":")" + zone + R"(","record":)" + record + "}");
  }
  // Serialized to text, so it makes no difference whether the number was parsed as signed or
  // unsigned; callers compare the text or pass it to stoull.
  std::string serial(const std::string& name) { return json::serialize(zone(name).at("serial")); }
};

// The local date as eight digits; a new zone's serial is this date followed by 00.
std::string today() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

}  // namespace

TEST_F(DNSAPI, CreateGetListAndDelete) {
  auto list = data("dns.list", "{}").as_object();
  EXPECT_EQ(list.at("installed"), true);
  EXPECT_EQ(list.at("active"), true);
  EXPECT_TRUE(list.at("ip").is_string());
  EXPECT_TRUE(list.at("settings").at("nameservers").as_array().empty());

  EXPECT_EQ(error("dns.zone.create", R"({"name":"bad;name.com","ip":"192.0.2.1"})"),
            "Неверное имя домена: bad;name.com");
  EXPECT_EQ(error("dns.zone.create", R"({"name":"ok.example","ip":"192.0.2.1","ns":"ns1"})"),
            "Неверный NS: ns1");
  EXPECT_EQ(error("dns.zone.create", R"({"name":"ok.example","ip":"192.0.2.1","ns":"a.b;c.d"})"),
            "Неверный NS: a.b;c.d");
  // The line break after the address is dropped and the zone is created. It also shows that the
  // two refusals above stored no ok.example, or this would fail as a duplicate.
  EXPECT_EQ(error("dns.zone.create", R"({"name":"ok.example","ip":"192.0.2.1\n"})"), "");
  EXPECT_EQ(error("dns.zone.create", R"({"name":"ok2.example","ip":"1.2.3.4; rm"})"),
            "Укажите IP-адрес сервера");

  // The name is lower-cased and converted to its ASCII form. The name servers come as one
  // comma-separated string, with or without the closing dot.
  auto z = create("Пример.РФ", R"(,"ns":"ns.example.net,ns2.example.net.","mail":true)");
  const std::string name = str(z.at("name"));
  EXPECT_EQ(name, "xn--e1afmkfd.xn--p1ai");
  EXPECT_EQ(json::serialize(z.at("serial")), today() + "00");
  // Another spelling of the same domain counts as a duplicate, because names are compared in their
  // converted form.
  EXPECT_EQ(error("dns.zone.create", R"({"name":"пример.рф","ip":"192.0.2.1"})"),
            "Зона xn--e1afmkfd.xn--p1ai уже есть");

  auto got = data("dns.zone.get", R"({"name":")" + name + R"("})").as_object();
  EXPECT_EQ(json::serialize(got.at("types")),
            R"(["A","AAAA","CNAME","MX","TXT","NS","SRV","CAA"])");
  // The console keeps no copy of the rules: which types carry a priority, the zone file's order.
  EXPECT_EQ(json::serialize(got.at("prio_types")), R"(["MX","SRV"])");
  EXPECT_EQ(json::serialize(got.at("zone_order")),
            R"(["NS","A","AAAA","CNAME","MX","TXT","SRV","CAA"])");
  EXPECT_EQ(str(got.at("text")), zoneFile(name));
  // In the file the name ends in a dot; without it, the zone's own name would be appended to it.
  EXPECT_NE(str(got.at("text")).find("@\t\tIN\tNS\tns.example.net.\n"), std::string::npos);
  EXPECT_NE(str(got.at("text")).find("@\t\tIN\tMX\t10 mail." + name + ".\n"), std::string::npos);
  EXPECT_NE(zoneList().find("zone \"" + name + "\""), std::string::npos);
  EXPECT_EQ(error("dns.zone.get", R"({"name":"nope.example"})"), "Зона не найдена");

  bool listed = false;
  // Kept in a named variable: a range-for directly over data(...).at("rows").as_array() would walk
  // an array whose owning temporary is already gone.
  const json::value afterCreate = data("dns.list", "{}");
  for (const auto& row : afterCreate.at("rows").as_array())
    if (str(row.at("name")) == name) {
      listed = true;
      EXPECT_EQ(row.at("unicode"), "пример.рф");
      EXPECT_EQ(json::serialize(row.at("ns")), R"(["ns.example.net","ns2.example.net"])");
      // In the list, records is a count, whereas dns.zone.get returns the records themselves.
      EXPECT_EQ(row.at("records").as_int64(), 8);
    }
  EXPECT_TRUE(listed);

  EXPECT_EQ(error("dns.zone.delete", R"({"name":"nope.example"})"), "Зона не найдена");
  data("dns.zone.delete", R"({"name":")" + name + R"("})");
  // The zone's file reads as empty once the zone is deleted.
  EXPECT_EQ(zoneFile(name), "");
  EXPECT_EQ(zoneList().find(name), std::string::npos);
  EXPECT_EQ(error("dns.zone.get", R"({"name":")" + name + R"("})"), "Зона не найдена");
}

TEST_F(DNSAPI, RecordsSaveEditDelete) {
  create("records.example");
  const std::string zn = "records.example";
  const std::string s0 = serial(zn);

  // Refusals change nothing: neither the records nor the file.
  const std::string fileBefore = zoneFile(zn);
  const size_t countBefore = zone(zn).at("records").as_array().size();
  struct Bad {
    std::string record, err;
  };
  // Each record breaks one rule. "A " with a blank is refused, though a lower-case type is
  // accepted further down. TTL 59 is one below the minimum. A line break in a value would start a
  // new line in the zone file, here an $INCLUDE. A name ending in a dot is absolute and has to lie
  // inside the zone. www already has an A record from create(), so a CNAME cannot join it. An
  // unknown id is an error and does not add a record.
  for (
      const auto& b : std::vector<Bad>{
          {R"({"name":"$INCLUDE","type":"A","value":"192.0.2.1"})",
           "Неверное имя записи: $INCLUDE"},
          {R"({"name":"x","type":"PTR","value":"y"})", "Неподдерживаемый тип записи"},
          {R"({"name":"x","type":"","value":"y"})", "Неподдерживаемый тип записи"},
          {R"({"name":"x","type":"A ","value":"192.0.2.1"})", "Неподдерживаемый тип записи"},
          {R"({"name":"x","type":"A","ttl":59,"value":"192.0.2.1"})", "TTL от 60 до 604800 секунд"},
          {R"({"name":"x","type":"A","value":"192.0.2.1\n$INCLUDE /etc/shadow"})",
           "Недопустимые символы в значении"},
          {R"({"name":"x","type":"TXT","value":"a\nb"})", "Значение — одна строка"},
          {R"({"name":"x","type":"TXT","value":"\"a\" ( 1"})",
           "TXT: значение в кавычках — строки в двойных кавычках через пробел, до 255 байт каждая"},
          {R"({"name":"other.example.","type":"A","value":"192.0.2.1"})",
           "Имя записи вне зоны: other.example."},
          {R"({"name":"x","type":"MX","value":"mail","prio":70000})", "Приоритет MX от 0 до 65535"},
          {R"({"name":"www","type":"CNAME","value":"@"})",
           "CNAME нельзя совмещать с другими записями того же имени (www A)"},
          {R"({"id":"0000000000","name":"x","type":"A","value":"192.0.2.1"})", "Запись не найдена"},
      })
    EXPECT_EQ(saveRecord(zn, b.record), b.err) << b.record;
  EXPECT_EQ(saveRecord("nope.example", R"({"name":"x","type":"A","value":"192.0.2.1"})"),
            "Зона не найдена");
  // The file contains the serial too, so a needless rewrite with a new serial would also show
  // here.
  EXPECT_EQ(zoneFile(zn), fileBefore);
  EXPECT_EQ(zone(zn).at("records").as_array().size(), countBefore);
  EXPECT_EQ(serial(zn), s0);

  // A new record is normalised, gets an ID and goes to the end; the serial counts up.
  auto saved = data("dns.record.save",
                    R"({"zone":"records.example","record":{"name":" ","type":"txt","value":")" +
                        std::string(600, 'x') + R"("}})")
                   .as_object();
  const std::string id = str(saved.at("id"));
  EXPECT_EQ(id.size(), 10u);
  EXPECT_EQ(saved.at("name"), "@");
  EXPECT_EQ(saved.at("type"), "TXT");
  // Each accepted save raises the serial by one, which is how secondary name servers notice a
  // change.
  EXPECT_EQ(std::stoull(serial(zn)), std::stoull(s0) + 1);
  // One string in a TXT record holds at most 255 bytes, so the 600 characters are written as
  // pieces of 250, 250 and 100.
  EXPECT_NE(zoneFile(zn).find("@\t\tIN\tTXT\t\"" + std::string(250, 'x') + "\" \"" +
                              std::string(250, 'x') + "\" \"" + std::string(100, 'x') + "\"\n"),
            std::string::npos);
  auto records = zone(zn).at("records").as_array();
  EXPECT_EQ(str(records.back().at("id")), id);

  // A CNAME may be edited in place: its own ID is no conflict.
  auto cname =
      data(
          "dns.record.save",
          R"({"zone":"records.example","record":{"name":"cdn","type":"CNAME","value":"edge.example.net."}})")
          .as_object();
  const std::string cid = str(cname.at("id"));
  // Passing the id makes this an edit. The rule that a CNAME stands alone under its name has to
  // leave out the record being edited.
  EXPECT_EQ(saveRecord(zn, R"({"id":")" + cid +
                               R"(","name":"cdn","type":"CNAME","value":"edge2.example.net."})"),
            "");
  records = zone(zn).at("records").as_array();
  EXPECT_EQ(records.back().at("value"), "edge2.example.net.");
  // The TXT and the CNAME were added; the edit replaced a value and added nothing.
  EXPECT_EQ(records.size(), countBefore + 2);

  // CAA with parameters, SRV with its fields.
  EXPECT_EQ(
      saveRecord(
          zn,
          R"({"name":"@","type":"CAA","value":"0 issue \"letsencrypt.org; validationmethods=http-01\""})"),
      "");
  // The priority is a field of its own, while value holds weight, port and target. The relative
  // target sip is completed with the zone name in the file.
  EXPECT_EQ(saveRecord(zn, R"({"name":"_sip._tcp","type":"SRV","prio":10,"value":"5 5060 sip"})"),
            "");
  EXPECT_NE(zoneFile(zn).find("_sip._tcp\t\tIN\tSRV\t10 5 5060 sip.records.example.\n"),
            std::string::npos);

  // Delete: unknown IDs are ignored, an empty list still rewrites the zone.
  const std::string s1 = serial(zn);
  data("dns.record.delete", R"({"zone":"records.example","ids":[")" + id + R"(","nothing"]})");
  records = zone(zn).at("records").as_array();
  for (const auto& r : records) EXPECT_NE(str(r.at("id")), id);
  EXPECT_EQ(zoneFile(zn).find(std::string(250, 'x')), std::string::npos);
  data("dns.record.delete", R"({"zone":"records.example","ids":[]})");
  EXPECT_EQ(std::stoull(serial(zn)), std::stoull(s1) + 2);
  EXPECT_EQ(error("dns.record.delete", R"({"zone":"nope.example","ids":[]})"), "Зона не найдена");
}

TEST_F(DNSAPI, ZoneAndPanelSettings) {
  create("settings.example");
  EXPECT_EQ(error("dns.zone.settings", R"({"name":"nope.example","email":"","ttl":600})"),
            "Зона не найдена");
  EXPECT_EQ(error("dns.zone.settings", R"({"name":"settings.example","email":"x","ttl":600})"),
            "Неверный e-mail");
  // A parenthesis has a meaning of its own in a zone file, where the address ends up in the SOA
  // record.
  EXPECT_EQ(error("dns.zone.settings",
                  R"({"name":"settings.example","email":"a(b@example.com","ttl":600})"),
            "Неверный e-mail");
  EXPECT_EQ(error("dns.zone.settings", R"({"name":"settings.example","email":"","ttl":59})"),
            "TTL от 60 до 604800");
  // The refused settings left the default TTL in place.
  EXPECT_EQ(zone("settings.example").at("ttl").as_int64(), 3600);

  data("dns.zone.settings",
       R"({"name":"settings.example","email":"first.last@example.com","ttl":600})");
  std::string text = zoneFile("settings.example");
  EXPECT_NE(text.find("$TTL 600\n"), std::string::npos);
  // The SOA record writes the mailbox as a domain name: the @ becomes a dot, and a dot before the
  // @ is escaped with a backslash so that it is not taken for that separator.
  EXPECT_NE(text.find(" first\\.last.example.com. ("), std::string::npos);
  data("dns.zone.settings", R"({"name":"settings.example","email":"","ttl":600})");
  // An empty e-mail falls back to hostmaster at the zone itself.
  EXPECT_NE(zoneFile("settings.example").find(" hostmaster.settings.example. ("),
            std::string::npos);

  EXPECT_EQ(error("dns.settings", R"({"nameservers":"ns1","mail":true})"), "Неверный NS: ns1");
  // One name comes without a closing dot and one with it; both are stored with the dot.
  data("dns.settings", R"({"nameservers":"ns1.glue.example, ns2.glue.example.","mail":true})");
  auto s = data("dns.list", "{}").at("settings");
  EXPECT_EQ(json::serialize(s.at("nameservers")), R"(["ns1.glue.example.","ns2.glue.example."])");
  EXPECT_EQ(s.at("mail"), true);

  // A zone made with those name servers carries their addresses (mail comes from the request).
  auto z = create("glue.example");
  std::vector<std::string> got;
  for (const auto& r : z.at("records").as_array())
    got.push_back(str(r.at("name")) + " " + str(r.at("type")));
  EXPECT_EQ(got,
            (std::vector<std::string>{"ns1 A", "ns2 A", "@ NS", "@ NS", "@ A", "www A", "@ CAA"}));

  // Cleared again because other tests rely on it: CreateGetListAndDelete expects no name servers,
  // and DelegationInstallAndSites expects a zone to get its own ns1 and ns2.
  data("dns.settings", R"({"nameservers":"","mail":false})");
  EXPECT_TRUE(data("dns.list", "{}").at("settings").at("nameservers").as_array().empty());
}

TEST_F(DNSAPI, DelegationInstallAndSites) {
  // The .invalid domain is reserved and never delegated, so the result does not depend on the
  // network the test runs in.
  create("zv-not-delegated.invalid");
  auto d = data("dns.delegation", R"({"name":"zv-not-delegated.invalid"})").as_object();
  EXPECT_EQ(d.at("ok"), false);
  EXPECT_TRUE(d.at("got").as_array().empty());
  EXPECT_EQ(json::serialize(d.at("want")),
            R"(["ns1.zv-not-delegated.invalid","ns2.zv-not-delegated.invalid"])");
  EXPECT_EQ(error("dns.delegation", R"({"name":"nope.example"})"), "Зона не найдена");

  // Installing again is accepted, and the zones already listed stay listed.
  EXPECT_TRUE(data("dns.install", "{}").is_null());
  EXPECT_NE(zoneList().find("zv-not-delegated.invalid"), std::string::npos);

  // A site created with its own zone asked for gets one pointing at the server's address.
  const std::string ip = str(data("dns.list", "{}").at("ip"));
  auto job =
      data("sites.start", R"({"domain":"dnssite.example","mode":"static","create_zone":true})");
  const std::string id = str(job.at("job"));
  json::object j = waitJob(id);
  ASSERT_EQ(j.at("status"), "done") << j;
  // Without a known server address there is nothing for a zone to point at: the site is still
  // created, but no zone is, and the rest of the test does not apply.
  if (ip.empty()) {
    EXPECT_EQ(error("dns.zone.get", R"({"name":"dnssite.example"})"), "Зона не найдена");
    return;
  }
  EXPECT_NE(zoneFile("dnssite.example").find("@\t\tIN\tA\t" + ip + "\n"), std::string::npos);

  // A second site inside that zone gets its address record there.
  job = data("sites.start", R"({"domain":"blog.dnssite.example","mode":"static"})");
  const std::string id2 = str(job.at("job"));
  j = waitJob(id2);
  ASSERT_EQ(j.at("status"), "done") << j;
  EXPECT_NE(zoneFile("dnssite.example").find("blog\t\tIN\tA\t" + ip + "\n"), std::string::npos);
}
