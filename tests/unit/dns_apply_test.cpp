// Zone files, the zone list and BIND's configuration in a scratch root, with a runner that
// records commands and fails the ones a test asks it to.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>
#include <map>
#include <set>

#include "api/api.h"
#include "certs/autossl.h"
#include "core/files.h"
#include "core/globals.h"
#include "core/locks.h"
#include "core/os.h"
#include "core/timeutil.h"
#include "dns/apply.h"
#include "dns/dns.h"
#include "dns/handoff.h"
#include "dns/model.h"
#include "dns_fixture.h"
#include "support/scratch.h"

using namespace zv;
using namespace zvtest;

namespace {

// Drives zone changes, BIND setup and the DNS actions against files in a scratch root, with a
// runner that records commands instead of starting them. A test picks the program that refuses
// through `failing`, then compares the zone file, the zone list and the state with copies taken
// before. Most tests check that a refusal or a failed reload undoes the whole change. Tests that
// apply zones directly hold stateMu throughout, while setupBind and the actions are called with it
// free. The clock stands still, so zone serials can be predicted.
Time fixedNow() {
  return Time::fromUnix(1797235200);
}  // 2026-12-14 08:00 UTC

class DNSApply : public zv::testing::ScratchRoot {
 protected:
  DNSApply() : ScratchRoot("dns") {}
  // Programs (or "program firstarg") whose next calls fail, and how many of them.
  std::map<std::string, int> failing;

  void SetUp() override {
    ScratchRoot::SetUp();
    // Serials come from the date, so a real clock would make the expected ones change from day to
    // day.
    setClockForTests(fixedNow);
    // One private address, one outside the private ranges and a loopback one, so that the choice
    // of a default address has something to pass over.
    serverAddresses = [] { return std::set<std::string>{"10.0.0.2", "192.0.2.7", "::1"}; };
    // An empty file at this path counts as an installed BIND; tests for a missing one remove it.
    put("/usr/sbin/named", "");
    answer = [this](const Cmd& c) {
      // The longer key, such as "rndc reload", is tried before the bare program name. A match uses
      // up one failure: with {"rndc", 1} the first rndc call fails and the next succeeds, which
      // lets a rollback's own reload work.
      std::string key = c.program + (c.args.empty() ? "" : " " + c.args[0]);
      for (const auto& k : {key, c.program})
        if (auto it = failing.find(k); it != failing.end() && it->second > 0) {
          it->second--;
          return failed(c.program,
                        "line one\nline two\nzone example.com/IN: loading failed\nnot loaded");
        }
      return RunResult{};
    };
  }
  void TearDown() override {
    // Both hooks are global, so they are put back for the tests that follow.
    setClockForTests(nullptr);
    serverAddresses = serverIPs;
    ScratchRoot::TearDown();
  }

  std::string file(const std::string& path) { return readFile(path); }
  bool exists(const std::string& path) { return std::filesystem::exists(at(path)); }
  // The serial of change n on the fixed day, counted from 0: the first apply gives today(0), the
  // second today(1).
  static std::string today(int n) {
    std::string base = std::to_string(serialBase(localTime(fixedNow())));
    return std::to_string(std::stoul(base) + n);
  }

  // Returns a reference into the vector. Adding another zone may move the elements, so use it
  // before the next addZone.
  DNSZone& addZone(DNSZone z) {
    state.DNSZones.push_back(std::move(z));
    return state.DNSZones.back();
  }
};

// Paths of the Debian layout; the Red Hat tests spell out their own.
const std::string kZoneFile = "/etc/bind/zenivolta/example.com.db";
const std::string kList = "/etc/bind/zenivolta-zones.conf";

}  // namespace

TEST_F(DNSApply, WithoutBindNothingIsWritten) {
  std::filesystem::remove(at("/usr/sbin/named"));
  std::scoped_lock lk(stateMu);
  DNSZone& z = addZone(sampleZone());
  auto st = applyZone(z);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "DNS-сервер BIND не установлен");
  EXPECT_FALSE(exists(kZoneFile));
  EXPECT_FALSE(exists(kList));
  // The missing server is noticed first, so not even a check is run.
  EXPECT_TRUE(lines().empty());
}

TEST_F(DNSApply, ApplyWritesChecksAndReloads) {
  std::scoped_lock lk(stateMu);
  DNSZone& z = addZone(sampleZone());
  // Zero means the zone has had no serial yet, so the first apply takes the day's base.
  z.Serial = 0;
  ASSERT_TRUE(applyZone(z));
  EXPECT_EQ(std::to_string(z.Serial), today(0));
  // applyZone puts the new serial into z, so rendering z afterwards gives the text that was
  // written.
  EXPECT_EQ(file(kZoneFile), renderZone(z));
  EXPECT_EQ(std::filesystem::status(at(kZoneFile)).permissions(), std::filesystem::perms(0644));
  EXPECT_EQ(file(kList), renderZonesConf(state.DNSZones, "/etc/bind/zenivolta"));
  // The order matters: the zone is checked and gets its group before the whole configuration is
  // checked, and the running server is told last. reconfig picks up zones new to the list, and
  // reload reads changed zone files again.
  EXPECT_EQ(take(), (std::vector<std::string>{
                        "named-checkzone example.com " + at(kZoneFile).string(),
                        "chown root:bind " + at(kZoneFile).string(),
                        "named-checkconf",
                        "rndc reconfig",
                        "rndc reload",
                    }));
  // Nothing but the serial changes here. It must still grow, because secondary servers fetch a
  // zone again when its serial is higher.
  ASSERT_TRUE(applyZone(z));
  EXPECT_EQ(std::to_string(z.Serial), today(1));
}

TEST_F(DNSApply, RefusedZoneLeavesBothFilesAsTheyWere) {
  std::scoped_lock lk(stateMu);
  DNSZone& z = addZone(sampleZone());
  ASSERT_TRUE(applyZone(z));
  const std::string zoneBefore = file(kZoneFile), listBefore = file(kList);

  z.Records.push_back(rec("ftp", "A", "192.0.2.99"));  // beside ftp CNAME
  // Both checkers are tried in turn. named-checkconf runs after named-checkzone has passed, so
  // that round shows the files are put back at the later stage too.
  for (std::string prog : {"named-checkzone", "named-checkconf"}) {
    failing = {{prog, 1}};
    take();
    auto st = applyZone(z);
    ASSERT_FALSE(st) << prog;
    EXPECT_TRUE(st.error().isUser());
    // The runner's failure has four lines, but the message keeps the last three, joined by " / ",
    // so "line one" is dropped.
    if (prog == "named-checkzone")
      EXPECT_EQ(st.error().text,
                "Ошибка в зоне: line two / zone example.com/IN: loading failed / not loaded");
    else
      EXPECT_EQ(st.error().text,
                "named-checkconf: line two / zone example.com/IN: loading failed / not loaded");
    EXPECT_EQ(file(kZoneFile), zoneBefore) << prog;
    EXPECT_EQ(file(kList), listBefore) << prog;
    // The running server is not told of a change that was refused.
    EXPECT_TRUE(linesOf("rndc").empty()) << prog;
  }
}

TEST_F(DNSApply, RefusedNewZoneLeavesNoFileAndNoListEntry) {
  std::scoped_lock lk(stateMu);
  DNSZone& first = addZone(sampleZone());
  ASSERT_TRUE(applyZone(first));
  const std::string listBefore = file(kList);

  DNSZone other = sampleZone();
  other.Name = "127.in-addr.arpa";
  // The vector may move its zones here, so `first` must not be used from this point on.
  DNSZone& z = addZone(other);
  failing = {{"named-checkconf", 1}};  // the distribution's own zone of that name
  ASSERT_FALSE(applyZone(z));
  // There was no earlier file, so undoing the change means deleting the new one, not restoring a
  // text.
  EXPECT_FALSE(exists("/etc/bind/zenivolta/127.in-addr.arpa.db"));
  EXPECT_EQ(file(kList), listBefore);
}

TEST_F(DNSApply, FailedReloadPutsTheOldFilesBackAndReloadsThem) {
  osInfo.Systemd = false;
  std::scoped_lock lk(stateMu);
  DNSZone& z = addZone(sampleZone());
  ASSERT_TRUE(applyZone(z));
  const std::string zoneBefore = file(kZoneFile);
  // Without systemd a reload is "rndc reload", then starting named when that fails.
  EXPECT_EQ(linesOf("rndc"), (std::vector<std::string>{"rndc reload"}));
  take();

  // One failure each: rndc fails, and starting named as the fallback fails too, so the files are
  // restored. Both counts are then used up, and the reload of the restored files succeeds.
  failing = {{"rndc", 1}, {"named", 1}};
  z.Records.push_back(rec("new", "A", "192.0.2.50"));
  EXPECT_FALSE(applyZone(z));
  EXPECT_EQ(file(kZoneFile), zoneBefore);
  // The reload ran twice: once for the new files, once more for the restored ones.
  EXPECT_EQ(linesOf("rndc").size(), 2u);
  // Started once, for the new files; the second rndc call worked and needed no fallback.
  EXPECT_EQ(linesOf("named"), (std::vector<std::string>{"named -u bind"}));
}

TEST_F(DNSApply, RhelOwnershipAndLabels) {
  // This family keeps zone files under /var/named and the list under /etc/named, and the server's
  // group is named instead of bind. restorecon gives new files the SELinux labels expected for
  // their place.
  osInfo.Family = OSFamily::rhel;
  std::scoped_lock lk(stateMu);
  DNSZone& z = addZone(sampleZone());
  ASSERT_TRUE(applyZone(z));
  const std::string f = at("/var/named/zenivolta/example.com.db").string();
  EXPECT_TRUE(exists("/etc/named/zenivolta-zones.conf"));
  auto l = lines();
  EXPECT_NE(std::find(l.begin(), l.end(), "chown root:named " + f), l.end());
  EXPECT_NE(std::find(l.begin(), l.end(), "restorecon " + f), l.end());
}

TEST_F(DNSApply, RemoveZoneTakesFileAndBlockTogether) {
  std::scoped_lock lk(stateMu);
  DNSZone a = sampleZone();
  DNSZone b = sampleZone();
  b.Name = "example.org";
  addZone(a);
  addZone(b);
  ASSERT_TRUE(applyZone(state.DNSZones[0]));
  ASSERT_TRUE(applyZone(state.DNSZones[1]));
  const std::string listBoth = file(kList);

  // The configuration is refused once the zone has been taken out, so state, file and list must
  // all be put back.
  failing = {{"named-checkconf", 1}};
  ASSERT_FALSE(removeZone("example.com"));
  ASSERT_EQ(state.DNSZones.size(), 2u);
  EXPECT_EQ(state.DNSZones[0].Name, "example.com");  // back in its place
  EXPECT_TRUE(exists(kZoneFile));
  EXPECT_EQ(file(kList), listBoth);

  // The failure is used up, so the same call now succeeds.
  ASSERT_TRUE(removeZone("example.com"));
  ASSERT_EQ(state.DNSZones.size(), 1u);
  EXPECT_FALSE(exists(kZoneFile));
  // The search includes both quotes, so it finds the zone's name and not the path of its file.
  EXPECT_EQ(file(kList).find("\"example.com\""), std::string::npos);
  EXPECT_NE(file(kList).find("\"example.org\""), std::string::npos);

  auto st = removeZone("example.com");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "Зона не найдена");
}

// A removal is saved with the zone gone; when the state cannot be written, the zone is back in
// the state, on disk and in the list, and BIND is told to load them again.
TEST_F(DNSApply, RemoveZoneThatCannotBeSavedLeavesTheZoneServed) {
  std::scoped_lock lk(stateMu);
  addZone(sampleZone());
  ASSERT_TRUE(applyZone(state.DNSZones[0]));
  const std::string zoneText = file(kZoneFile);
  const std::string list = file(kList);

  // A directory stands where the state file should go, so writing the file fails.
  std::filesystem::create_directories(homeDir + "/etc/state.json");  // unwritable
  take();
  auto st = removeZone("example.com");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text.starts_with("Панель не смогла сохранить своё состояние"))
      << st.error().text;
  ASSERT_EQ(state.DNSZones.size(), 1u);
  // The same text means the same serial as well: putting the zone back does not count as a new
  // change.
  EXPECT_EQ(file(kZoneFile), zoneText);
  EXPECT_EQ(file(kList), list);
  auto l = take();
  // Loaded without it, then with it again.
  EXPECT_EQ(std::count(l.begin(), l.end(), "rndc reconfig"), 2);

  // With the directory gone the state can be written, and the same removal goes through.
  std::filesystem::remove(homeDir + "/etc/state.json");
  ASSERT_TRUE(removeZone("example.com"));
  EXPECT_EQ(readFile(homeDir + "/etc/state.json").find("example.com"), std::string::npos);
}

TEST_F(DNSApply, NewZoneDefaults) {
  std::scoped_lock lk(stateMu);
  // The last argument asks for mail records. They are the mail address, MX and SPF entries in the
  // list below, which the second zone, made with false, does not have.
  auto z = newZone("Example.COM", "192.0.2.10", {}, true);
  ASSERT_TRUE(z) << z.error().text;
  EXPECT_EQ(z->Name, "example.com");
  EXPECT_EQ(z->TTL, 3600);
  EXPECT_EQ(z->Email, "hostmaster@example.com");
  // newZone builds the zone without writing it or adding it to the state, so the serial waits for
  // the first apply.
  EXPECT_EQ(z->Serial, 0u);
  std::vector<std::string> got;
  std::set<std::string> ids;
  for (const auto& r : z->Records) {
    got.push_back(r.Name + " " + std::string(enumString(r.Type)) + " " + std::to_string(r.Prio) +
                  " " + r.Value);
    EXPECT_EQ(r.TTL, 0);
    EXPECT_EQ(r.ID.size(), 10u);
    // A set drops equal IDs, so equal sizes below mean that no two records share one.
    ids.insert(r.ID);
  }
  EXPECT_EQ(ids.size(), z->Records.size());
  // With no name servers given, ns1 and ns2 inside the zone are made up, each with an address and
  // an NS record.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "ns1 A 0 192.0.2.10", "ns2 A 0 192.0.2.10", "@ NS 0 ns1.example.com.",
                     "@ NS 0 ns2.example.com.", "@ A 0 192.0.2.10", "www A 0 192.0.2.10",
                     "mail A 0 192.0.2.10", "@ MX 10 mail", "@ TXT 0 v=spf1 a mx ~all",
                     "@ CAA 0 0 issue \"letsencrypt.org\""}));

  // Name servers given: in-zone ones get addresses, outside ones do not; IPv6 gives AAAA.
  auto v6 = newZone("example.net", "2001:db8::5", {"ns1.example.net", "ns.other.org."}, false);
  // The first name was given without a final dot and gets one in its NS record; the second had one
  // and keeps it.
  ASSERT_TRUE(v6);
  got.clear();
  for (const auto& r : v6->Records)
    got.push_back(r.Name + " " + std::string(enumString(r.Type)) + " " + r.Value);
  EXPECT_EQ(
      got, (std::vector<std::string>{"ns1 AAAA 2001:db8::5", "@ NS ns1.example.net.",
                                     "@ NS ns.other.org.", "@ AAAA 2001:db8::5",
                                     "www AAAA 2001:db8::5", "@ CAA 0 issue \"letsencrypt.org\""}));

  // Added by hand so that the last bad case meets an existing zone. EXAMPLE.com is brought to
  // lower case before the comparison, so it counts as the same name.
  state.DNSZones.push_back(*z);
  struct Bad {
    std::string domain, ip, err;
  };
  // An IPv6 address that wraps an IPv4 one is refused like text that is no address at all.
  for (const auto& b : std::vector<Bad>{
           {"localhost", "192.0.2.1", "Неверное имя домена: localhost"},
           {"a;b.com", "192.0.2.1", "Неверное имя домена: a;b.com"},
           {"example.org", "not-an-ip", "Укажите IP-адрес сервера"},
           {"example.org", "::ffff:192.0.2.1", "Укажите IP-адрес сервера"},
           {"EXAMPLE.com", "192.0.2.1", "Зона example.com уже есть"},
       }) {
    auto r = newZone(b.domain, b.ip, {}, false);
    ASSERT_FALSE(r) << b.domain;
    EXPECT_EQ(r.error().text, b.err);
  }
}

// A zone made by newZone with name servers inside it must pass BIND's check: its NS targets
// have addresses. Checked for real in tests/real/dns.sh; here the rendered records show it.
TEST_F(DNSApply, NewZoneCarriesGlueForSettingsNameservers) {
  std::scoped_lock lk(stateMu);
  // These names end in a dot, unlike the ones in the test before, and must still be recognised as
  // lying inside the zone.
  auto z = newZone("example.com", "192.0.2.10", {"ns1.example.com.", "ns2.example.com."}, false);
  ASSERT_TRUE(z);
  std::string text = renderZone(*z);
  EXPECT_NE(text.find("ns1\t\tIN\tA\t192.0.2.10\n"), std::string::npos);
  EXPECT_NE(text.find("ns2\t\tIN\tA\t192.0.2.10\n"), std::string::npos);
}

TEST_F(DNSApply, SiteNamesReachTheirZones) {
  std::scoped_lock lk(stateMu);
  const std::string ip = serverDefaultIP();
  // Of the three addresses the fixture offers, the private and the loopback one are passed over.
  EXPECT_EQ(ip, "192.0.2.7");

  DNSZone zone;
  zone.Name = "example.com";
  zone.TTL = 3600;
  zone.Records = {rec("@", "A", "192.0.2.1")};
  DNSZone sub = zone;
  sub.Name = "shop.example.com";
  sub.Records.clear();
  // Parent and sub-zone both exist, so a name below shop.example.com belongs to both.
  state.DNSZones = {zone, sub};

  // other.org lies in neither zone and leaves no trace. The last argument says whether the site
  // should get a zone of its own.
  dnsForSite("example.com", {"www.example.com", "x.shop.example.com", "other.org"}, false);
  auto names = [](const DNSZone& z) {
    std::vector<std::string> out;
    for (const auto& r : z.Records)
      out.push_back(r.Name + " " + std::string(enumString(r.Type)) + " " + r.Value);
    return out;
  };
  // "@" had an address already; www and x.shop are new; the sub-zone matches x.shop too.
  EXPECT_EQ(names(state.DNSZones[0]),
            (std::vector<std::string>{"@ A 192.0.2.1", "www A " + ip, "x.shop A " + ip}));
  // Names are stored relative to their zone, so the same host is x.shop in the parent and x here.
  EXPECT_EQ(names(state.DNSZones[1]), (std::vector<std::string>{"x A " + ip}));
  // The zones were placed in the state without being applied, so this file shows that the sub-zone
  // was applied too.
  EXPECT_TRUE(exists("/etc/bind/zenivolta/shop.example.com.db"));

  // A site with its own zone asked for: a new zone with the settings' defaults.
  state.Settings.DNSMail = true;
  dnsForSite("example.net", {}, true);
  ASSERT_EQ(state.DNSZones.size(), 3u);
  EXPECT_EQ(state.DNSZones[2].Name, "example.net");
  EXPECT_EQ(std::to_string(state.DNSZones[2].Serial), today(0));
  EXPECT_TRUE(exists("/etc/bind/zenivolta/example.net.db"));
}

TEST_F(DNSApply, SiteZoneRefusedIsNotKept) {
  std::scoped_lock lk(stateMu);
  failing = {{"named-checkconf", 1}};
  // The zone has to be in the state while the list is written and checked, so a refusal must take
  // it out again.
  dnsForSite("example.net", {}, true);
  EXPECT_TRUE(state.DNSZones.empty());
  EXPECT_FALSE(exists("/etc/bind/zenivolta/example.net.db"));

  // Records added to an existing zone are taken back when BIND refuses it.
  DNSZone z;
  z.Name = "example.net";
  z.TTL = 3600;
  // This zone starts without records, so an empty list afterwards shows that the www record was
  // withdrawn.
  state.DNSZones = {z};
  failing = {{"named-checkzone", 1}};
  dnsForSite("www.example.net", {}, false);
  EXPECT_TRUE(state.DNSZones[0].Records.empty());

  // Nothing at all without an address of the server's own, or without BIND.
  serverAddresses = [] { return std::set<std::string>{"::1", "2001:db8::1"}; };
  take();
  dnsForSite("www.example.net", {}, false);
  dnsForSite("example.org", {}, true);
  // The one zone is the example.net from before; example.org was not created.
  EXPECT_EQ(state.DNSZones.size(), 1u);
  EXPECT_TRUE(lines().empty());
}

TEST_F(DNSApply, DemoModeWritesZonesWithoutBind) {
  std::filesystem::remove(at("/usr/sbin/named"));
  // The same missing server makes applyZone refuse outside demo mode.
  demoMode = true;
  std::scoped_lock lk(stateMu);
  dnsForSite("example.net", {"www.example.net"}, true);
  ASSERT_EQ(state.DNSZones.size(), 1u);
  EXPECT_EQ(file("/etc/bind/zenivolta/example.net.db"), renderZone(state.DNSZones[0]));
  EXPECT_TRUE(lines().empty());  // demo mode starts nothing
}

TEST_F(DNSApply, SetupDebianIncludesOnceAndWritesOptions) {
  put("/etc/bind/named.conf.local", "// local\n");
  ASSERT_TRUE(setupBind());
  const std::string local = file("/etc/bind/named.conf.local");
  // The existing text is kept, and the include goes after it, set off by an empty line.
  EXPECT_EQ(local, "// local\n\ninclude \"/etc/bind/zenivolta-zones.conf\";\n");
  EXPECT_EQ(file("/etc/bind/named.conf.options"), kBindOptions);
  EXPECT_TRUE(exists(kList));
  EXPECT_TRUE(std::filesystem::is_directory(at("/etc/bind/zenivolta")));
  EXPECT_TRUE(linesOf("apt-get").empty());  // installed already
  EXPECT_EQ(linesOf("systemctl"), (std::vector<std::string>{"systemctl enable --now named"}));

  // A file replaced by way of a temporary one would get a new inode. Comparing inodes shows that
  // the second setup left the file in place, which equal contents alone would not.
  struct stat before {};
  stat(at("/etc/bind/named.conf.local").c_str(), &before);
  ASSERT_TRUE(setupBind());
  struct stat after {};
  stat(at("/etc/bind/named.conf.local").c_str(), &after);
  EXPECT_EQ(file("/etc/bind/named.conf.local"), local);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not even rewritten
}

TEST_F(DNSApply, SetupRefusedConfigurationIsPutBack) {
  put("/etc/bind/named.conf.local", "// local\n");
  put("/etc/bind/named.conf.options", "// theirs\n");
  failing = {{"named-checkconf", 1}};
  auto st = setupBind();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text.starts_with("named-checkconf: "));
  EXPECT_EQ(file("/etc/bind/named.conf.local"), "// local\n");
  EXPECT_EQ(file("/etc/bind/named.conf.options"), "// theirs\n");
  // The list did not exist before this setup, so putting things back means removing it.
  EXPECT_FALSE(exists(kList));
}

TEST_F(DNSApply, SetupInstallsWhenMissingAndReportsFailure) {
  std::filesystem::remove(at("/usr/sbin/named"));
  // The package manager fails, so setup stops at the installation with its error in the message.
  failing = {{"apt-get", 1}};
  auto st = setupBind();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "Не удалось установить BIND: apt-get: exit status 1");
  // The option makes apt-get wait up to 300 seconds for the package lock instead of failing at
  // once while another installation holds it.
  EXPECT_EQ(linesOf("apt-get"),
            (std::vector<std::string>{"apt-get -o DPkg::Lock::Timeout=300 install -y "
                                      "--no-install-recommends bind9 bind9-utils"}));
}

TEST_F(DNSApply, SetupRhelTwiceIsIdempotent) {
  osInfo.Family = OSFamily::rhel;
  osInfo.Systemd = false;
  put("/etc/named.conf", readFixture("named.conf.rhel"));
  ASSERT_TRUE(setupBind());
  const std::string once = file("/etc/named.conf");
  // The expected text comes from editNamedConf itself, so this checks that setup applies that edit
  // to the file with the right list path.
  EXPECT_EQ(once, editNamedConf(readFixture("named.conf.rhel"), "/etc/named/zenivolta-zones.conf"));
  // 0640 with owner root and group named, as the chown below sets, lets the server read the file
  // and keeps it from other users.
  EXPECT_EQ(std::filesystem::status(at("/etc/named.conf")).permissions(),
            std::filesystem::perms(0640));
  EXPECT_TRUE(std::filesystem::is_directory(at("/etc/named")));
  EXPECT_TRUE(std::filesystem::is_directory(at("/run/named")));
  auto l = lines();
  EXPECT_NE(std::find(l.begin(), l.end(),
                      "chown root:named " + at("/etc/named.conf").string() + " " +
                          at("/var/named/zenivolta").string()),
            l.end());
  EXPECT_NE(std::find(l.begin(), l.end(), "restorecon -R " + at("/var/named").string()), l.end());
  // The second run starts from a file that is already edited, so the edit must recognise its own
  // result and add nothing.
  ASSERT_TRUE(setupBind());
  EXPECT_EQ(file("/etc/named.conf"), once);
}

// The actions put the state back whenever BIND refuses what they wrote, so the state, the
// zone file and the zone list always tell the same story.
class DNSActions : public DNSApply {
 protected:
  // The base prepares the scratch root, clock and runner first; registerDNS then fills the table
  // that call() reads.
  void SetUp() override {
    DNSApply::SetUp();
    registerDNS();
  }
  // Runs the handler directly from the table. at() throws for an action that was not registered,
  // so a misspelt name cannot pass unnoticed.
  Result<json::value> call(const std::string& action, const std::string& body) {
    Req r;
    r.action = action;
    r.body = body;
    return apiTable.at(action).fn(r);
  }
  // Returns a copy taken under the lock. A missing zone gives an empty one, so its Name is "".
  DNSZone zoneNow(const std::string& name) {
    std::scoped_lock lk(stateMu);
    for (const auto& z : state.DNSZones)
      if (z.Name == name) return z;
    return {};
  }
};

TEST_F(DNSActions, RefusedChangesLeaveStateAndFilesAsTheyWere) {
  ASSERT_TRUE(call("dns.zone.create", R"({"name":"example.com","ip":"192.0.2.10"})"));
  const DNSZone before = zoneNow("example.com");
  const std::string fileBefore = file(kZoneFile), listBefore = file(kList);
  // The serial is not compared on its own; it is part of the zone file's text, which must be
  // equal.
  auto same = [&](const char* what) {
    DNSZone now = zoneNow("example.com");
    EXPECT_EQ(toJSON(now.Records), toJSON(before.Records)) << what;
    EXPECT_EQ(now.Email, before.Email) << what;
    EXPECT_EQ(now.TTL, before.TTL) << what;
    EXPECT_EQ(file(kZoneFile), fileBefore) << what;
    EXPECT_EQ(file(kList), listBefore) << what;
  };

  // The handler has already changed the records when the zone is checked, so the refusal has to
  // undo a change in memory.
  failing = {{"named-checkzone", 1}};
  auto r = call("dns.record.save",
                R"({"zone":"example.com","record":{"name":"www","type":"TXT","value":"x"}})");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("Ошибка в зоне: ")) << r.error().text;
  same("record.save");

  failing = {{"named-checkconf", 1}};
  const std::string id = before.Records[0].ID;
  ASSERT_FALSE(call("dns.record.delete", R"({"zone":"example.com","ids":[")" + id + R"("]})"));
  same("record.delete");

  // Both checks pass here, so this failure comes after the new files are in place. Address, TTL
  // and files must all go back.
  failing = {{"rndc", 1}, {"systemctl", 1}};  // the reload and its fallback
  ASSERT_FALSE(
      call("dns.zone.settings", R"({"name":"example.com","email":"admin@example.com","ttl":600})"));
  same("zone.settings");

  failing = {{"named-checkconf", 1}};
  ASSERT_FALSE(call("dns.zone.delete", R"({"name":"example.com"})"));
  same("zone.delete");

  failing = {{"named-checkconf", 1}};
  ASSERT_FALSE(call("dns.zone.create", R"({"name":"127.in-addr.arpa","ip":"192.0.2.10"})"));
  // An empty name means the refused zone is not in the state.
  EXPECT_EQ(zoneNow("127.in-addr.arpa").Name, "");
  EXPECT_FALSE(exists("/etc/bind/zenivolta/127.in-addr.arpa.db"));
  same("zone.create");

  // The state file on disk agrees too: it still holds the zone as it was.
  State onDisk;
  // Read back from disk after five refusals, because a change saved before BIND accepted it would
  // show here and not in memory.
  ASSERT_TRUE(decodeInto(readFileRaw(homeDir + "/etc/state.json"), onDisk));
  ASSERT_EQ(onDisk.DNSZones.size(), 1u);
  EXPECT_EQ(toJSON(onDisk.DNSZones[0].Records), toJSON(before.Records));

  // And a change BIND accepts goes through to all three.
  ASSERT_TRUE(call("dns.record.save",
                   R"({"zone":"example.com","record":{"name":"www","type":"TXT","value":"x"}})"));
  // This is the request that was refused first. Its failure is used up, so it now goes through,
  // and the TXT value appears in quotes in the zone file.
  EXPECT_NE(file(kZoneFile).find("www\t\tIN\tTXT\t\"x\"\n"), std::string::npos);
}
