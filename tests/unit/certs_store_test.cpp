#include <sys/stat.h>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "api/api.h"
#include "certs/autossl.h"
#include "certs/certs.h"
#include "certs/ipecho.h"
#include "sites/apply.h"
#include "sites/render.h"
#include "support/actions.h"
#include "support/files.h"
#include "support/site.h"
#include "unit/certs_fixture.h"

using namespace zv;
using zv::testing::CertsFixture;
using zv::testing::SiteBuilder;
using zv::testing::testNow;
using zv::testing_files::modeOf;
using zv::testing_files::slurp;

namespace {

const std::string kIssueHead = "certbot certonly --webroot -w /var/www/zenivolta-acme --cert-name ";

Site staticSite(const std::string& domain, std::vector<std::string> aliases = {}) {
  return SiteBuilder(domain).aliases(std::move(aliases)).user("web").index("index.html");
}

class Store : public CertsFixture {
 protected:
  void SetUp() override {
    CertsFixture::SetUp();
    loadTemplates();
    std::scoped_lock lk(stateMu);
    state.Users.push_back(SiteUser{"web", "/var/www/web", testNow});
  }

  Result<json::value> call(const std::string& action, const std::string& body) {
    return zv::testing::callAction(registerCerts, action, body);
  }

  Cert certNamed(const std::string& name) {
    std::scoped_lock lk(stateMu);
    for (const auto& c : state.Certs)
      if (c.Name == name) return c;
    ADD_FAILURE() << "no certificate " << name;
    return {};
  }
  Site siteNamed(const std::string& domain) {
    std::scoped_lock lk(stateMu);
    for (const auto& s : state.Sites)
      if (s.Domain == domain) return s;
    ADD_FAILURE() << "no site " << domain;
    return {};
  }
  size_t certCount() {
    std::scoped_lock lk(stateMu);
    return state.Certs.size();
  }
  std::vector<Notice> notices() {
    std::scoped_lock lk(stateMu);
    return state.Notices;
  }
};

}  // namespace

TEST_F(Store, IssueRunsCertbotAndBindsCoveredSitesWithoutCertificates) {
  {
    std::scoped_lock lk(stateMu);
    state.Sites = {staticSite("example.com", {"www.example.com"}), staticSite("other.example")};
    state.Sites[1].SSL = "";
  }
  // certbot leaves its files where the record points.
  answer = [&](const Cmd& c) {
    if (c.program == "certbot")
      makePair({"example.com", "www.example.com"}, 90,
               "/etc/letsencrypt/live/example.com/fullchain.pem",
               "/etc/letsencrypt/live/example.com/privkey.pem");
    return RunResult{};
  };
  auto c = issueLE("example.com", {"example.com", "www.example.com"}, "admin@example.com", true);
  ASSERT_TRUE(c.has_value()) << c.error().text;

  auto certbot = linesOf("certbot");
  ASSERT_EQ(certbot.size(), 1u);
  EXPECT_EQ(certbot[0],
            kIssueHead +
                "example.com --non-interactive --agree-tos --keep-until-expiring --expand "
                "-m admin@example.com --deploy-hook systemctl reload nginx -d example.com "
                "-d www.example.com");
  EXPECT_EQ(c->Type, CertType::le);
  EXPECT_EQ(c->Crt, "/etc/letsencrypt/live/example.com/fullchain.pem");
  EXPECT_EQ(c->Key, "/etc/letsencrypt/live/example.com/privkey.pem");
  EXPECT_EQ(c->Issuer, "example.com");
  EXPECT_EQ(c->Expires.sec, testNow.sec + 90 * 86400);

  Site bound = siteNamed("example.com");
  EXPECT_EQ(bound.SSL, "example.com");
  EXPECT_TRUE(bound.RedirectHTTPS);
  EXPECT_EQ(siteNamed("other.example").SSL, "");
  // The site was re-rendered with the certificate's files.
  std::string vhost = readFile("/etc/nginx/zenivolta/vhosts/example.com.conf");
  EXPECT_NE(vhost.find("/etc/letsencrypt/live/example.com/fullchain.pem"), std::string::npos)
      << vhost;
  std::scoped_lock lk(stateMu);
  EXPECT_EQ(state.Settings.Email, "admin@example.com");
}

TEST_F(Store, IssueFailureShowsCertbotDetailAndStoresNothing) {
  answer = [](const Cmd& c) {
    RunResult r;
    if (c.program == "certbot") {
      r.out =
          "Saving debug log\nCertbot failed to authenticate some domains\nDetail: 192.0.2.1: "
          "Invalid response from http://example.com";
      r.err = Error{"certbot: exit status 1"};
      r.status = 1;
    }
    return r;
  };
  auto c = issueLE("example.com", {"example.com"}, "", false);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text, "certbot: Detail: 192.0.2.1: Invalid response from http://example.com");
  EXPECT_TRUE(c.error().isUser());
  EXPECT_EQ(certCount(), 0u);
}

TEST_F(Store, IssueRefusesBadNamesBeforeRunningAnything) {
  struct {
    std::string name;
    std::vector<std::string> domains;
    std::string error;
  } cases[] = {
      {std::string(102, 'a'), {"example.com"}, "Неверное имя сертификата"},
      {".example.com", {"example.com"}, "Неверное имя сертификата"},
      {"example.com", {"exa mple.com"}, "Неверное имя домена: exa mple.com"},
      {"example.com", {"*.example.com"}, "Неверное имя домена: *.example.com"},
      {"example.com", {"a;reboot.com"}, "Неверное имя домена: a;reboot.com"},
  };
  for (const auto& x : cases) {
    auto c = issueLE(x.name, x.domains, "", false);
    ASSERT_FALSE(c) << x.name;
    EXPECT_EQ(c.error().text, x.error);
  }
  EXPECT_TRUE(linesOf("certbot").empty());
  EXPECT_EQ(certCount(), 0u);
}

TEST_F(Store, SelfSignedActionNamesAndDomains) {
  auto r = call("ssl.self", R"({"domains":"a.example, *.b.example 192.0.2.5","days":0})");
  ASSERT_TRUE(r.has_value()) << r.error().text;
  Cert c = certNamed("a.example-self");
  EXPECT_EQ(c.Type, CertType::self);
  EXPECT_EQ(c.Domains, (std::vector<std::string>{"a.example", "*.b.example", "192.0.2.5"}));
  EXPECT_EQ(c.Expires.sec, testNow.sec + 365 * 86400);
  EXPECT_EQ(c.Crt, "/etc/nginx/zenivolta/ssl/a.example-self.crt");
  EXPECT_EQ(modeOf(P(c.Key)), 0600u);
  EXPECT_EQ(modeOf(P(c.Crt)), 0644u);

  for (auto [days, kept] :
       {std::pair{5000, 365}, std::pair{-3, 365}, std::pair{3650, 3650}, std::pair{1, 1}}) {
    auto again = call("ssl.self",
                      R"({"domains":"d.example","name":"d","days":)" + std::to_string(days) + "}");
    ASSERT_TRUE(again.has_value()) << again.error().text;
    EXPECT_EQ(certNamed("d").Expires.sec, testNow.sec + int64_t(kept) * 86400) << days;
  }
}

TEST_F(Store, BadInputAnswersItsMessageAndStoresNothing) {
  auto a = selfSigned({"imp.example"}, 30), b = selfSigned({"imp.example"}, 30);
  ASSERT_TRUE(a && b);
  Time saved = testNow;
  testNow = testNow.addSeconds(-40 * 86400);
  auto expired = selfSigned({"imp.example"}, 30);
  testNow = saved;
  ASSERT_TRUE(expired);
  auto json = [](const std::string& s) { return json::serialize(json::value(s)); };

  struct {
    std::string action, body, error;
  } cases[] = {
      {"ssl.self", R"({"domains":"  , "})", "Укажите домены"},
      {"ssl.self", R"({"domains":"a.example","name":"a*b"})",
       "Имя сертификата: латиница, цифры, точка, дефис"},
      {"ssl.self", R"({"domains":"a.example","name":"-a"})",
       "Имя сертификата: латиница, цифры, точка, дефис"},
      {"ssl.self", R"j({"domains":"a.example","name":"$(reboot)"})j",
       "Имя сертификата: латиница, цифры, точка, дефис"},
      {"ssl.self", R"({"domains":"a.example;reboot"})", "Неверное имя домена: a.example;reboot"},
      {"ssl.self", R"({"domains":"*.*.a.example"})", "Неверное имя домена: *.a.example"},
      {"ssl.self", R"({"domains":"a.example}{"})", "Неверное имя домена: a.example}{"},
      {"ssl.import", R"({"crt":"hello","key":)" + json(a->second) + "}",
       "Сертификат и ключ не подходят друг к другу: в сертификате нет блока CERTIFICATE"},
      {"ssl.import", R"({"crt":)" + json(a->first) + R"(,"key":)" + json(b->second) + "}",
       "Сертификат и ключ не подходят друг к другу: закрытый ключ не соответствует открытому ключу "
       "сертификата"},
      {"ssl.import",
       R"({"crt":)" + json(expired->first) + R"(,"key":)" + json(expired->second) + "}",
       "Срок действия сертификата ещё не начался или уже истёк"},
      {"ssl.import",
       R"({"name":"a b","crt":)" + json(a->first) + R"(,"key":)" + json(a->second) + "}",
       "Имя сертификата: латиница, цифры, точка, дефис"},
      {"ssl.import", R"({"crt":"-----BEGIN CERTIFICATE-----\u0000","key":"k"})",
       "Сертификат и ключ не должны содержать управляющие символы"},
      {"ssl.import", R"({"crt":"c","chain":"\u001b[2J","key":"k"})",
       "Сертификат и ключ не должны содержать управляющие символы"},
      {"ssl.le", R"({"site":"nosuch.example"})", "Выберите сайт"},
      {"ssl.delete", R"({"name":"nosuch"})", "Нет сертификата"},
      {"ssl.renew", R"({"name":"nosuch"})", "Продлевать можно только Let’s Encrypt"},
  };
  for (const auto& x : cases) {
    auto r = call(x.action, x.body);
    ASSERT_FALSE(r.has_value()) << x.action << " " << x.body;
    EXPECT_EQ(r.error().text, x.error) << x.body;
    EXPECT_TRUE(r.error().isUser());
  }
  EXPECT_EQ(certCount(), 0u);
  EXPECT_FALSE(std::filesystem::exists(rootDir + "/etc/nginx/zenivolta/ssl"));
}

TEST_F(Store, ImportNamesAWildcardAfterItsDomainAndKeepsTheChain) {
  auto leaf = selfSigned({"*.shop.example"}, 30), mid = selfSigned({"Intermediate"}, 30);
  ASSERT_TRUE(leaf && mid);
  json::object body;
  body["crt"] = "\n" + leaf->first + "\n\n";
  body["chain"] = mid->first;
  body["key"] = leaf->second;
  auto r = call("ssl.import", json::serialize(body));
  ASSERT_TRUE(r.has_value()) << r.error().text;
  Cert c = certNamed("shop.example-custom");
  EXPECT_EQ(c.Type, CertType::custom);
  EXPECT_EQ(c.Domains, std::vector<std::string>{"*.shop.example"});
  EXPECT_EQ(readFile(c.Crt), leaf->first + mid->first);
  EXPECT_EQ(readFile(c.Key), leaf->second);
  EXPECT_EQ(modeOf(P(c.Key)), 0600u);
}

TEST_F(Store, NamesHeldByAnotherOwnerAreRefused) {
  {
    std::scoped_lock lk(stateMu);
    Cert le;
    le.Name = "taken.example";
    le.Type = CertType::le;
    state.Certs.push_back(le);
    Cert panel;
    panel.Name = "panel-cert";
    panel.Type = CertType::self;
    state.Certs.push_back(panel);
    state.Settings.PanelCert = "panel-cert";
    Cert mail;
    mail.Name = "mail-cert";
    mail.Type = CertType::custom;
    state.Certs.push_back(mail);
    state.Mail.Certificate = "mail-cert";
  }
  struct {
    std::string action, body, error;
  } cases[] = {
      {"ssl.self", R"({"domains":"x.example","name":"taken.example"})",
       "Имя taken.example занято сертификатом Let’s Encrypt"},
      {"ssl.self", R"({"domains":"x.example","name":"panel-cert"})",
       "Сертификат используется панелью или почтой. Добавьте новый под другим именем и выберите "
       "его в настройках"},
      {"ssl.self", R"({"domains":"x.example","name":"mail-cert"})",
       "Сертификат используется панелью или почтой. Добавьте новый под другим именем и выберите "
       "его в настройках"},
      {"ssl.delete", R"({"name":"panel-cert"})",
       "Сертификат используется панелью или почтой. Сначала выберите другой"},
      {"ssl.delete", R"({"name":"mail-cert"})",
       "Сертификат используется панелью или почтой. Сначала выберите другой"},
      {"ssl.renew", R"({"name":"panel-cert"})", "Продлевать можно только Let’s Encrypt"},
  };
  for (const auto& x : cases) {
    auto r = call(x.action, x.body);
    ASSERT_FALSE(r.has_value()) << x.body;
    EXPECT_EQ(r.error().text, x.error);
  }
  EXPECT_EQ(certCount(), 3u);
  EXPECT_FALSE(std::filesystem::exists(rootDir + "/etc/nginx/zenivolta/ssl"));
  EXPECT_TRUE(linesOf("certbot").empty());
}

TEST_F(Store, WildcardBindingRespectsOtherCertificates) {
  {
    std::scoped_lock lk(stateMu);
    state.Sites = {staticSite("shop.test"), staticSite("a.shop.test"), staticSite("b.shop.test"),
                   staticSite("x.y.shop.test")};
    state.Sites[2].SSL = "other";
  }
  auto r = call("ssl.self", R"({"domains":"*.shop.test","name":"wild"})");
  ASSERT_TRUE(r.has_value()) << r.error().text;
  // A self-signed certificate without a site binds nowhere by itself; binding by coverage is
  // what issuance does, so bind the stored record the way issuance would.
  {
    std::scoped_lock lk(stateMu);
    for (auto& c : state.Certs)
      if (c.Name == "wild") attachCert(c, "");
  }
  EXPECT_EQ(siteNamed("shop.test").SSL, "");
  EXPECT_EQ(siteNamed("a.shop.test").SSL, "wild");
  EXPECT_TRUE(siteNamed("a.shop.test").RedirectHTTPS);
  EXPECT_EQ(siteNamed("b.shop.test").SSL, "other");
  EXPECT_EQ(siteNamed("x.y.shop.test").SSL, "wild");
}

TEST_F(Store, FailedBindingKeepsTheSiteAndRecordsTheError) {
  {
    std::scoped_lock lk(stateMu);
    state.Sites = {staticSite("a.example")};
  }
  answer = [](const Cmd& c) {
    RunResult r;
    if (c.program == "nginx" && !c.args.empty() && c.args[0] == "-t") {
      r.err = Error{"nginx: exit status 1\nemerg"};
      r.status = 1;
    }
    return r;
  };
  auto r = call("ssl.self", R"({"domains":"a.example","name":"a","site":"a.example"})");
  ASSERT_TRUE(r.has_value()) << r.error().text;
  Site s = siteNamed("a.example");
  EXPECT_EQ(s.SSL, "");
  EXPECT_FALSE(s.RedirectHTTPS);
  EXPECT_NE(certNamed("a").LastErr, "");
}

TEST_F(Store, ListDeleteAndRenew) {
  {
    std::scoped_lock lk(stateMu);
    state.Sites = {staticSite("a.example")};
    state.Sites[0].SSL = "a.example";
    state.Sites[0].RedirectHTTPS = true;
    Cert le;
    le.Name = "a.example";
    le.Type = CertType::le;
    le.Crt = "/etc/letsencrypt/live/a.example/fullchain.pem";
    le.Expires = testNow.addSeconds(10 * 86400 + 3600);
    state.Certs.push_back(le);
  }
  ASSERT_TRUE(call("ssl.self", R"({"domains":"0.example","name":"0-first","days":2})").has_value());

  auto list = call("ssl.list", "");
  ASSERT_TRUE(list.has_value());
  auto& rows = list->as_array();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("cert").at("name"), "0-first");
  EXPECT_TRUE(rows[0].at("sites").is_null());
  EXPECT_EQ(rows[0].at("days"), 2);
  EXPECT_EQ(rows[1].at("sites"), json::array{"a.example"});
  EXPECT_EQ(rows[1].at("days"), 10);

  ASSERT_TRUE(call("ssl.renew", R"({"name":"a.example"})").has_value());
  EXPECT_EQ(linesOf("certbot"),
            (std::vector<std::string>{
                "certbot renew --cert-name a.example --force-renewal --non-interactive",
                "certbot renew --quiet"}));

  ASSERT_TRUE(call("ssl.delete", R"({"name":"a.example"})").has_value());
  EXPECT_EQ(linesOf("certbot").back(), "certbot delete --cert-name a.example --non-interactive");
  Site s = siteNamed("a.example");
  EXPECT_EQ(s.SSL, "");
  EXPECT_FALSE(s.RedirectHTTPS);

  ASSERT_TRUE(call("ssl.delete", R"({"name":"0-first"})").has_value());
  EXPECT_FALSE(fileExists("/etc/nginx/zenivolta/ssl/0-first.key"));
  EXPECT_EQ(certCount(), 0u);
}

// A site that cannot be moved off the certificate keeps it, and so do the sites moved before
// it: deleting the files a live server block names would fail every later "nginx -t".
TEST_F(Store, DeleteKeepsTheCertificateWhenASiteCannotBeReapplied) {
  ASSERT_TRUE(call("ssl.self", R"({"domains":"a.example,b.example","name":"ab"})").has_value());
  {
    std::scoped_lock lk(stateMu);
    state.Sites = {staticSite("a.example"), staticSite("b.example")};
    for (auto& s : state.Sites) {
      s.SSL = "ab";
      s.RedirectHTTPS = true;
      ASSERT_TRUE(applySite(s, ""));
    }
  }
  int tests = 0;
  answer = [&](const Cmd& c) {
    RunResult r;
    // The first site's test passes, the second one's is refused.
    if (c.program == "nginx" && !c.args.empty() && c.args[0] == "-t" && ++tests == 2) {
      r.err = Error{"nginx: exit status 1\nnginx: [emerg] cannot load certificate"};
      r.status = 1;
    }
    return r;
  };
  auto r = call("ssl.delete", R"({"name":"ab"})");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text.starts_with(
      "Сертификат ab не удалён: сайт b.example не удалось перенастроить: nginx -t: "))
      << r.error().text;
  EXPECT_EQ(certCount(), 1u);
  EXPECT_TRUE(fileExists("/etc/nginx/zenivolta/ssl/ab.crt"));
  EXPECT_TRUE(fileExists("/etc/nginx/zenivolta/ssl/ab.key"));
  for (const char* d : {"a.example", "b.example"}) {
    Site s = siteNamed(d);
    EXPECT_EQ(s.SSL, "ab") << d;
    EXPECT_TRUE(s.RedirectHTTPS) << d;
    // The server block on disk names the certificate again.
    EXPECT_NE(readFile(vhostPath(d)).find("/etc/nginx/zenivolta/ssl/ab.crt"), std::string::npos)
        << d;
  }

  // Once the sites can be applied, the same request goes through.
  answer = nullptr;
  ASSERT_TRUE(call("ssl.delete", R"({"name":"ab"})").has_value());
  EXPECT_EQ(certCount(), 0u);
  EXPECT_FALSE(fileExists("/etc/nginx/zenivolta/ssl/ab.crt"));
  EXPECT_EQ(siteNamed("b.example").SSL, "");
}

TEST_F(Store, RenewFailureShowsCertbotOutput) {
  {
    std::scoped_lock lk(stateMu);
    Cert le;
    le.Name = "a.example";
    le.Type = CertType::le;
    state.Certs.push_back(le);
  }
  answer = [](const Cmd& c) {
    RunResult r;
    r.out = "Detail: first\nsecond line";
    r.err = Error{"certbot: exit status 1"};
    return r;
  };
  auto r = call("ssl.renew", R"({"name":"a.example"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "certbot: Detail: first\nsecond line");
  EXPECT_EQ(linesOf("certbot").size(), 1u) << "no renewal pass after a failed renewal";
}

TEST_F(Store, RenewalPassRefreshesExpiryAndWarnsOnce) {
  makePair({"c.example"}, 10, "/etc/nginx/zenivolta/ssl/c.crt", "/etc/nginx/zenivolta/ssl/c.key");
  makePair({"s.example"}, 1, "/etc/nginx/zenivolta/ssl/s.crt", "/etc/nginx/zenivolta/ssl/s.key");
  {
    std::scoped_lock lk(stateMu);
    Cert c;
    c.Name = "c";
    c.Type = CertType::custom;
    c.Crt = "/etc/nginx/zenivolta/ssl/c.crt";
    state.Certs.push_back(c);
    Cert s;
    s.Name = "s";
    s.Type = CertType::self;
    s.Crt = "/etc/nginx/zenivolta/ssl/s.crt";
    state.Certs.push_back(s);
  }
  renewCerts();
  renewCerts();
  EXPECT_TRUE(linesOf("certbot").empty()) << "no Let's Encrypt certificate, no certbot";
  EXPECT_EQ(certNamed("c").Expires.sec, testNow.sec + 10 * 86400);
  auto ns = notices();
  ASSERT_EQ(ns.size(), 1u);
  EXPECT_EQ(ns[0].Key, "certexp:c");
  EXPECT_EQ(ns[0].Level, NoticeLevel::warn);
  EXPECT_EQ(ns[0].Text, "Сертификат c истекает 11.01.2027");
}

TEST_F(Store, RenewalPassAppliesThePanelCertificateOrWarns) {
  makePair({"panel.example"}, 30, "/etc/nginx/zenivolta/ssl/p.crt",
           "/etc/nginx/zenivolta/ssl/p.key");
  {
    std::scoped_lock lk(stateMu);
    Cert p;
    p.Name = "p";
    p.Type = CertType::self;
    p.Crt = "/etc/nginx/zenivolta/ssl/p.crt";
    p.Key = "/etc/nginx/zenivolta/ssl/p.key";
    state.Certs.push_back(p);
    state.Settings.PanelCert = "p";
    state.Settings.PanelDomain = "panel.example";
  }
  currentPanelCert.store(nullptr);
  renewCerts();
  auto served = currentPanelCert.load();
  ASSERT_TRUE(served);
  EXPECT_EQ(certSubjectCN(served->leaf), "panel.example");

  {
    std::scoped_lock lk(stateMu);
    state.Settings.PanelDomain = "elsewhere.example";
  }
  renewCerts();
  EXPECT_EQ(currentPanelCert.load(), served) << "a failed check keeps the served certificate";
  auto ns = notices();
  ASSERT_EQ(ns.size(), 1u);
  EXPECT_EQ(ns[0].Key, "panelcert");
  EXPECT_EQ(ns[0].Text, "Сертификат не покрывает имя elsewhere.example");
  currentPanelCert.store(nullptr);
}

TEST_F(Store, PanelFallbackCertificateIsMadeOnce) {
  auto p = panelCert();
  ASSERT_TRUE(p.has_value()) << p.error().text;
  EXPECT_EQ(p->first, homeDir + "/etc/panel.crt");
  EXPECT_EQ(modeOf(p->second), 0600u);
  EXPECT_EQ(modeOf(p->first), 0644u);
  auto pair = loadCertKeyFiles(p->first, p->second);
  ASSERT_TRUE(pair.has_value()) << pair.error().text;
  auto names = certNames((*pair)->leaf);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[1], "localhost");
  EXPECT_EQ(names[2], "127.0.0.1");
  std::string before = slurp(homeDir + "/etc/panel.crt");
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(panelCert().has_value());
  EXPECT_EQ(slurp(homeDir + "/etc/panel.crt"), before);
}

// certbot refuses to start while another instance runs; the automatic pass, a site's follow-up
// job and an administrator's request can meet, so the panel must queue its own runs.
TEST_F(Store, CertbotRunsNeverOverlap) {
  std::atomic<int> inside{0}, most{0};
  answer = [&](const Cmd& c) {
    if (c.program == "certbot") {
      int now = ++inside;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      --inside;
    }
    return RunResult{};
  };
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++)
    ts.emplace_back([i] {
      (void)issueLE("c" + std::to_string(i), {"c" + std::to_string(i) + ".example.com"}, "", false);
    });
  ts.emplace_back([] { (void)runCertbot(std::chrono::seconds(5), {"renew", "--quiet"}); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(linesOf("certbot").size(), 5u);
  EXPECT_EQ(most.load(), 1);
}
