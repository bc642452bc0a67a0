/*
 * Tests how a name is judged to point at this server and how automatic certificate issuing
 * decides, runs and backs off. The fixture swaps the DNS resolver, the interface lister and the
 * address echo for in-memory fakes, so a test describes its world by filling dns and ifaces and by
 * moving testNow. Results are read from the return value, the recorded certbot command lines and
 * the shared state. Sites and certificates are put into that state under stateMu, and the lock is
 * released before the tested function runs.
 */
#include <netdb.h>

#include <map>

#include <gtest/gtest.h>

#include "certs/autossl.h"
#include "certs/certs.h"
#include "certs/ipecho.h"
#include "sites/render.h"
#include "support/site.h"
#include "unit/certs_fixture.h"

using namespace zv;
using zv::testing::CertsFixture;
using zv::testing::SiteBuilder;
using zv::testing::testNow;

namespace {

class AutoSSL : public CertsFixture {
 protected:
  // A name present with an empty list is a lookup that succeeds without addresses, a separate case
  // from a missing name.
  std::map<std::string, std::vector<std::string>> dns;  // missing name: lookup error
  int fetches = 0;
  std::vector<std::string> ifaces = {"127.0.0.1", "::1", "192.0.2.10", "fe80::1"};

  // The base runs first because it prepares the scratch root and resets testNow, which dates the
  // user added here. The echo fake gives no address, so by default serverIPs() has only ifaces to
  // draw on.
  void SetUp() override {
    CertsFixture::SetUp();
    loadTemplates();
    setResolverForTests([this](const std::string& name) -> std::optional<std::vector<std::string>> {
      auto it = dns.find(name);
      if (it == dns.end()) return std::nullopt;
      return it->second;
    });
    setInterfaceListerForTests([this] { return ifaces; });
    setIPEchoFetcherForTests([this](const std::string&, int) -> std::optional<std::string> {
      fetches++;
      return std::nullopt;
    });
    std::scoped_lock lk(stateMu);
    clearAutoSSLFailsLocked();
    state.Users.push_back(SiteUser{"web", "/var/www/web", testNow});
  }
  void TearDown() override {
    // The hooks capture this fixture, so they must be gone before the object is destroyed.
    setResolverForTests(nullptr);
    setInterfaceListerForTests(nullptr);
    setIPEchoFetcherForTests(nullptr);
    CertsFixture::TearDown();
  }

  void addSite(const std::string& domain, std::vector<std::string> aliases,
               const std::string& ssl = "") {
    SiteBuilder(domain).aliases(std::move(aliases)).user("web").autoSSL(ssl).add();
  }
  void addCert(const std::string& name, const std::string& type, std::vector<std::string> domains) {
    Cert c;
    c.Name = name;
    // The result is dereferenced unchecked, so type must be a spelling enumFrom accepts, such as
    // "le" or "self".
    c.Type = *enumFrom<CertType>(type);
    c.Domains = std::move(domains);
    std::scoped_lock lk(stateMu);
    state.Certs.push_back(c);
  }
  // Replaces the answer for all commands, but only certbot fails; others get a default RunResult.
  // The output has two lines so that a test can tell the full error text from a notice that keeps
  // only the first line.
  void failCertbot() {
    answer = [](const Cmd& c) {
      RunResult r;
      if (c.program == "certbot") {
        r.out = "Detail: DNS problem: NXDOMAIN\nmore";
        r.err = Error{"certbot: exit status 1"};
        r.status = 1;
      }
      return r;
    };
  }
  std::vector<Notice> notices() {
    std::scoped_lock lk(stateMu);
    return state.Notices;
  }
};

}  // namespace

TEST_F(AutoSSL, PointsHereOnlyWhenEveryAddressIsOurs) {
  std::set<std::string> ours = {"192.0.2.10", "2001:db8::10"};
  dns = {
      {"a.example", {"192.0.2.10"}},
      {"both.example", {"192.0.2.10", "2001:db8::10"}},
      {"written.example", {"2001:DB8:0:0::10"}},
      {"mixed.example", {"192.0.2.10", "198.51.100.1"}},
      {"foreign.example", {"198.51.100.1"}},
      {"empty.example", {}},
  };
  struct {
    std::string name;
    bool here;
  } cases[] = {
      {"a.example", true},        {"both.example", true},     {"written.example", true},
      {"mixed.example", false},   {"foreign.example", false}, {"empty.example", false},
      {"unknown.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pointsHere(c.name, ours), c.here) << c.name;
}

TEST_F(AutoSSL, ServerAddressesSkipLoopbackAndCacheTheEchoForSixHours) {
  ifaces = {"127.0.0.1", "127.0.1.1", "::1", "192.0.2.10", "fe80::1", "2001:DB8::10", "not-an-ip"};
  std::vector<int> families;
  setIPEchoFetcherForTests([&](const std::string& url, int family) -> std::optional<std::string> {
    fetches++;
    families.push_back(family);
    EXPECT_EQ(url, "https://api.ipify.org");
    // The newline after the IPv4 address is trimmed, but the second body has words after its
    // address and is rejected whole, so the echo adds just 203.0.113.7.
    if (family == AF_INET) return std::string("203.0.113.7\n");
    return std::string("  2001:db8::7  trailing words are not an address");
  });
  auto ips = serverIPs();
  EXPECT_EQ(ips, (std::set<std::string>{"192.0.2.10", "fe80::1", "2001:db8::10", "203.0.113.7"}));
  EXPECT_EQ(families, (std::vector<int>{AF_INET, AF_UNSPEC}));

  // At exactly six hours the cached answer still holds; one second later both families are asked
  // again, which takes fetches from 2 to 4.
  testNow = testNow.addHours(6);
  EXPECT_EQ(serverIPs(), ips);
  EXPECT_EQ(fetches, 2) << "six hours have not passed yet";
  testNow = testNow.addSeconds(1);
  (void)serverIPs();
  EXPECT_EQ(fetches, 4);
}

// A failed fetch is cached like a good one. Without that, each call would ask the unreachable
// service twice more.
TEST_F(AutoSSL, FailedEchoIsNotRetriedForSixHours) {
  EXPECT_EQ(serverIPs(), (std::set<std::string>{"192.0.2.10", "fe80::1"}));
  EXPECT_EQ(fetches, 2);
  testNow = testNow.addHours(5);
  EXPECT_EQ(serverIPs(), (std::set<std::string>{"192.0.2.10", "fe80::1"}));
  EXPECT_EQ(fetches, 2);
}

TEST_F(AutoSSL, DecisionsBeforeIssuing) {
  dns = {{"alias.example", {"192.0.2.10"}},
         {"mixed.example", {"192.0.2.10", "198.51.100.1"}},
         {"self.example", {"192.0.2.10"}},
         {"done.example", {"192.0.2.10"}},
         {"www.done.example", {"192.0.2.10"}}};
  addSite("alias.site", {"alias.example"});  // only the alias points here
  addSite("mixed.example", {});
  addSite("self.example", {}, "self-cert");
  addCert("self-cert", "self", {"self.example"});
  // off.done.example is not in dns, so it does not count as a pointing name and its absence from
  // the certificate does not cause a reissue.
  addSite("done.example", {"www.done.example", "off.done.example"}, "done.example");
  addCert("done.example", "le", {"done.example", "www.done.example"});
  addSite("paused.example", {});
  addSite("missing.example", {});
  {
    std::scoped_lock lk(stateMu);
    // The flags are set by position: second from the end is paused.example, last is
    // missing.example. A site added after them would shift both.
    state.Sites[state.Sites.size() - 2].Suspended = true;
    state.Sites.back().AutoSSL = false;
  }
  // Both names resolve to this server, so DNS cannot be what stops them.
  dns["paused.example"] = {"192.0.2.10"};
  dns["missing.example"] = {"192.0.2.10"};

  struct {
    std::string domain;
    std::string message;
  } cases[] = {
      {"alias.site", "DNS домена ещё не указывает на этот сервер"},
      {"mixed.example", "DNS домена ещё не указывает на этот сервер"},
      {"self.example", ""},
      {"done.example", ""},  // the certificate already covers every pointing name
      {"paused.example", ""},
      {"missing.example", ""},  // automatic SSL is off
      {"no-such-site.example", ""},
  };
  for (const auto& c : cases) {
    // The call is forced, so a back-off cannot explain a quiet result either.
    auto r = autoSSLSite(c.domain, true);
    ASSERT_TRUE(r.has_value()) << c.domain << ": " << r.error().text;
    EXPECT_EQ(*r, c.message) << c.domain;
  }
  EXPECT_TRUE(linesOf("certbot").empty());
}

TEST_F(AutoSSL, IssuesForThePointingNamesAndBindsTheSite) {
  // old.example.com has no dns entry, so it must be missing from the -d arguments and from the
  // notice text.
  addSite("example.com", {"www.example.com", "old.example.com"});
  dns = {{"example.com", {"192.0.2.10"}}, {"www.example.com", {"192.0.2.10"}}};
  {
    std::scoped_lock lk(stateMu);
    state.Settings.Email = "admin@example.com";
  }
  auto r = autoSSLSite("example.com", false);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(*r, "Сертификат выпущен");
  auto certbot = linesOf("certbot");
  ASSERT_EQ(certbot.size(), 1u);
  EXPECT_TRUE(
      certbot[0].ends_with("-m admin@example.com --deploy-hook systemctl reload nginx "
                           "-d example.com -d www.example.com"))
      << certbot[0];
  // This call locks stateMu itself, so it comes before the lock taken further down.
  auto ns = notices();
  ASSERT_EQ(ns.size(), 1u);
  EXPECT_EQ(ns[0].Level, NoticeLevel::info);
  EXPECT_EQ(ns[0].Key, "");
  EXPECT_EQ(
      ns[0].Text,
      "SSL Let’s Encrypt для example.com выпущен автоматически (example.com, www.example.com)");
  std::scoped_lock lk(stateMu);
  EXPECT_EQ(state.Sites[0].SSL, "example.com");
}

TEST_F(AutoSSL, ALaterAliasReissuesWithTheLargerSet) {
  addSite("example.com", {"www.example.com"}, "example.com");
  addCert("example.com", "le", {"example.com"});
  dns = {{"example.com", {"192.0.2.10"}}, {"www.example.com", {"192.0.2.10"}}};
  auto r = autoSSLSite("example.com", false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "Сертификат выпущен");
  ASSERT_EQ(linesOf("certbot").size(), 1u);
  EXPECT_TRUE(linesOf("certbot")[0].ends_with("-d example.com -d www.example.com"));
}

TEST_F(AutoSSL, FailureBacksOffSixHoursUnlessForced) {
  addSite("example.com", {});
  dns = {{"example.com", {"192.0.2.10"}}};
  failCertbot();
  auto first = autoSSLSite("example.com", false);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().text, "certbot: Detail: DNS problem: NXDOMAIN\nmore");
  auto ns = notices();
  ASSERT_EQ(ns.size(), 1u);
  EXPECT_EQ(ns[0].Key, "autossl:example.com");
  EXPECT_EQ(ns[0].Level, NoticeLevel::warn);
  // The returned error keeps both lines of certbot's output, but the notice stops at the first
  // line break.
  EXPECT_EQ(
      ns[0].Text,
      "Автоматический SSL для example.com не выпущен: certbot: Detail: DNS problem: NXDOMAIN");

  // Offsets count from the first failure. The forced try at 3600 fails and restarts the wait, so
  // the next unforced try is due after 3600 + 21600 = 25200 seconds: 25199 is skipped, 25201 runs.
  struct {
    int64_t afterSeconds;
    bool force;
    bool tries;
  } steps[] = {
      {3600, false, false},                 // the hourly pass an hour later skips it
      {3600, true, true},                   // a save of the site tries at once (and fails again)
      {3600 + 6 * 3600 - 1, false, false},  // six hours from the latest failure not yet over
      {3600 + 6 * 3600 + 1, false, true},
  };
  Time failedAt = testNow;
  for (const auto& s : steps) {
    size_t before = linesOf("certbot").size();
    // The clock is set from the fixed failedAt, so the steps do not add up.
    testNow = failedAt.addSeconds(s.afterSeconds);
    auto r = autoSSLSite("example.com", s.force);
    EXPECT_EQ(linesOf("certbot").size() > before, s.tries)
        << s.afterSeconds << " force=" << s.force;
    // A skipped pass returns a value, not an error; an attempt returns an error because certbot
    // still fails.
    EXPECT_EQ(r.has_value(), !s.tries);
  }
  // Three attempts have failed by now, yet there is one notice.
  EXPECT_EQ(notices().size(), 1u) << "the unread warning is not repeated";

  // Drops the failing reply so that certbot succeeds again. The call must be forced, since the
  // latest failure is only 60 seconds old.
  answer = nullptr;
  testNow = testNow.addSeconds(60);
  auto ok = autoSSLSite("example.com", true);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "Сертификат выпущен");
}
