/*
 * Checks the rules for certificate names, email addresses, coverage, expiry, certbot command lines
 * and the panel address, mostly through tables of input and expected result. The earlier tests
 * pass plain values to functions; ParseCert and ValidatedPair need CertsFixture because they
 * generate real self-signed pairs and read them back from files under the scratch root. There
 * testNow matters twice, as the moment a pair is made and as the moment its validity is judged.
 * The panel tests change the global listenAddr and put it back at the end.
 */
#include <gtest/gtest.h>

#include "certs/certs.h"
#include "certs/panel.h"
#include "core/globals.h"
#include "core/names.h"
#include "unit/certs_fixture.h"

using namespace zv;
using zv::testing::CertsFixture;
using zv::testing::testNow;

// A name starts with a letter or digit and goes on with letters, digits, dots, underscores or
// hyphens, 101 characters at most. An underscore is therefore fine in Site_1-self.example but not
// at the start of _example.
TEST(CertName, Pattern) {
  struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"example.com", true},
      {"a", true},
      {"Site_1-self.example", true},
      {"1.2.3.4-self", true},
      {std::string(101, 'a'), true},
      {std::string(102, 'a'), false},
      {"", false},
      {".example", false},
      {"-example", false},
      {"_example", false},
      {"*.example.com", false},
      {"a b", false},
      {"a/b", false},
      {"../etc", false},
      {"a;rm", false},
      {"$(id)", false},
      {"a{b}", false},
      {"имя", false},
      {"a\nb", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validCertName(c.name), c.ok) << c.name;
}

// Exactly one @ is allowed, no spaces, and the domain needs a dot with something after it, so
// admin@localhost and admin@example. both fail.
TEST(CertEmail, Pattern) {
  struct {
    std::string email;
    bool ok;
  } cases[] = {
      {"admin@example.com", true},
      {"a.b+c@mail.example.org", true},
      {"admin@localhost", false},
      {"admin", false},
      {"@example.com", false},
      {"a@b@c.com", false},
      {"a b@example.com", false},
      {"admin@example.", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validEmail(c.email), c.ok) << c.email;
}

// A wildcard matches by its suffix including the dot: *.shop.test takes a.b.shop.test but neither
// shop.test nor ashop.test. This is looser than validatedPair, where a wildcard stands for a
// single label.
TEST(CertCovers, ExactNamesAndWildcardsAtAnyDepth) {
  Cert c;
  c.Domains = {"example.com", "*.shop.test"};
  struct {
    std::string domain;
    bool covered;
  } cases[] = {
      {"example.com", true},       {"www.example.com", false},
      {"a.shop.test", true},       {"a.b.shop.test", true},
      {"shop.test", false},        {"ashop.test", false},
      {"a.shop.test.evil", false}, {"", false},
  };
  for (const auto& x : cases) EXPECT_EQ(certCovers(c, x.domain), x.covered) << x.domain;
}

// The limit is 14 days, 1209600 seconds, and it is strict: one second less warns, the exact value
// does not. Expired certificates go on warning, but self-signed ones stay silent even then.
TEST(CertExpiry, WarnsTwoWeeksAheadExceptSelfSigned) {
  Time now = Time::fromUnix(1798794000);
  struct {
    std::string type;
    int64_t secondsLeft;
    bool warns;
  } cases[] = {
      {"le", 1209600 - 1, true}, {"le", 1209600, false},       {"le", 30 * 86400, false},
      {"le", -86400, true},      {"custom", 10 * 86400, true}, {"self", 86400, false},
      {"self", -86400, false},
  };
  for (const auto& x : cases) {
    Cert c;
    c.Type = *enumFrom<CertType>(x.type);
    c.Expires = now.addSeconds(x.secondsLeft);
    EXPECT_EQ(certExpiryWarns(c, now), x.warns) << x.type << " " << x.secondsLeft;
  }
  // Expires is left at its default here, which must be read as unknown and not as a date long
  // past.
  Cert unknown;
  unknown.Type = CertType::custom;
  EXPECT_FALSE(certExpiryWarns(unknown, now))
      << "an unreadable certificate has no expiry to warn about";
}

TEST(CertExpiry, DateIsDayMonthYearInUTC) {
  // The two moments are one second apart across midnight UTC, so formatting in a local time zone
  // would give a wrong day for at least one of them.
  EXPECT_EQ(certExpiryDate(Time::fromUnix(1798761599)), "31.12.2026");  // 23:59:59Z
  EXPECT_EQ(certExpiryDate(Time::fromUnix(1798761600)), "01.01.2027");
}

TEST(Certbot, IssueCommandLine) {
  // The arguments common to all calls. The vectors are compared element by element, so the order
  // of arguments is part of the expectation.
  std::vector<std::string> head = {
      "certonly",    "--webroot",         "-w",          "/var/www/zenivolta-acme", "--cert-name",
      "example.com", "--non-interactive", "--agree-tos", "--keep-until-expiring",   "--expand"};
  auto with = [&](std::vector<std::string> tail) {
    auto v = head;
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  EXPECT_EQ(certbotArgs("example.com", {"example.com", "www.example.com"}, "a@example.com", true),
            with({"-m", "a@example.com", "--deploy-hook", "systemctl reload nginx", "-d",
                  "example.com", "-d", "www.example.com"}));
  // The last argument picks the reload command of the deploy hook: true gives systemctl, false
  // calls nginx directly.
  EXPECT_EQ(certbotArgs("example.com", {"example.com"}, "", false),
            with({"--register-unsafely-without-email", "--deploy-hook", "nginx -s reload", "-d",
                  "example.com"}));
  // An address that is not valid is treated like a missing one, so certbot never receives it after
  // -m.
  EXPECT_EQ(certbotArgs("example.com", {"example.com"}, "not-an-address", true),
            with({"--register-unsafely-without-email", "--deploy-hook", "systemctl reload nginx",
                  "-d", "example.com"}));
}

TEST(Certbot, FailureTextStartsAtDetailAndIsCut) {
  // Everything before "Detail:" is dropped and the trailing newline is trimmed.
  EXPECT_EQ(certbotFailure("  Some challenges have failed.\nDetail: 192.0.2.1: Invalid response\n"),
            "Detail: 192.0.2.1: Invalid response");
  EXPECT_EQ(certbotFailure("plain failure"), "plain failure");
  std::string longOut = "Detail: " + std::string(1000, 'x');
  // The input is 8 + 1000 bytes long and is cut to 600.
  EXPECT_EQ(certbotFailure(longOut).size(), 600u);
  // Only the last 2000 bytes count: an early "Detail:" is already gone.
  std::string tailOnly = "Detail: old\n" + std::string(2500, 'y');
  // Of 2512 bytes the last 2000 are all y, so no marker is found and the text is simply cut to
  // 600.
  EXPECT_EQ(certbotFailure(tailOnly), std::string(600, 'y'));
}

// Without a usable port the URL falls back to 3333. The bare IPv6 address ::1 must not be read as
// port 1, and an IPv6 host is put in brackets so that its colons stay apart from the port.
TEST(PanelURL, PortFromTheListenAddress) {
  struct {
    std::string listen, host, url;
  } cases[] = {
      {":3333", "panel.example.com", "https://panel.example.com:3333"},
      {"0.0.0.0:8443", "panel.example.com", "https://panel.example.com:8443"},
      {"[::]:9000", "panel.example.com", "https://panel.example.com:9000"},
      {"localhost", "panel.example.com", "https://panel.example.com:3333"},
      {"::1", "panel.example.com", "https://panel.example.com:3333"},
      {":3333", "2001:db8::1", "https://[2001:db8::1]:3333"},
      {":3333", "", "https://:3333"},
  };
  std::string saved = listenAddr;
  for (const auto& c : cases) {
    listenAddr = c.listen;
    EXPECT_EQ(panelURL(c.host), c.url) << c.listen;
  }
  // The loop uses EXPECT, which does not leave the test on failure, so this restore is reached
  // after a mismatch too.
  listenAddr = saved;
}

TEST(PanelAddress, BlockText) {
  std::string saved = listenAddr;
  listenAddr = ":3333";
  // The challenge path is served from the same directory that certbotArgs passes to -w, and
  // everything else is redirected to the panel. Losing that location would send challenge requests
  // to the panel's port instead.
  EXPECT_EQ(panelAddressBlock("panel.example.com"),
            "# ZENIVOLTA: panel address\n"
            "server {\n"
            " listen 80;\n"
            " listen [::]:80;\n"
            " server_name panel.example.com;\n"
            " location ^~ /.well-known/acme-challenge/ { root /var/www/zenivolta-acme; try_files "
            "$uri =404; }\n"
            " location / { return 302 https://panel.example.com:3333$request_uri; }\n"
            "}\n");
  listenAddr = saved;
  // Dots in the host become hyphens behind the prefix.
  EXPECT_EQ(panelCertName("zenivolta-", "panel.example.com"), "zenivolta-panel-example-com");
}

class ParseCert : public CertsFixture {};

TEST_F(ParseCert, FirstBlockWhateverItsType) {
  auto pem = selfSigned({"a.example"}, 10);
  ASSERT_TRUE(pem);
  put("/c/good.pem", pem->first);
  put("/c/none.pem", "hello\n");
  // selfSigned returns the certificate first and the key second, so this file holds them in
  // reverse order.
  put("/c/keyfirst.pem", pem->second + pem->first);

  auto good = parseCertFile("/c/good.pem");
  ASSERT_TRUE(good.has_value()) << good.error().text;
  EXPECT_EQ(certSubjectCN(good->get()), "a.example");

  auto none = parseCertFile("/c/none.pem");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "Не PEM-сертификат");
  // A file without any PEM block counts as the user's mistake, unlike the parse error below.
  EXPECT_TRUE(none.error().isUser());

  // The key block comes first and is not a certificate: a parse error, not the PEM message.
  auto keyFirst = parseCertFile("/c/keyfirst.pem");
  ASSERT_FALSE(keyFirst);
  EXPECT_FALSE(keyFirst.error().isUser());

  EXPECT_FALSE(parseCertFile("/c/missing.pem"));
}

class ValidatedPair : public CertsFixture {};

TEST_F(ValidatedPair, ChecksPairNameAndPeriodInOrder) {
  const Time day = Time::fromUnix(86400);
  // One certificate carries a plain name, a wildcard and an IP address, so the table can test each
  // kind of match against the same files.
  makePair({"panel.example.com", "*.apps.example.com", "192.0.2.10"}, 30, "/s/ok.crt", "/s/ok.key");
  makePair({"other.example"}, 30, "/s/other.crt", "/s/other.key");
  // Made 60 days ago for 30 days, so it ran out about 30 days before testNow.
  makePair({"panel.example.com"}, 30, "/s/old.crt", "/s/old.key",
           testNow.addSeconds(-60 * day.sec));

  // The name is compared without regard to case or a final dot, and the wildcard covers exactly
  // one label: x.apps.example.com passes, while apps.example.com and x.y.apps.example.com do not.
  struct {
    std::string crt, key, name, error;  // error: "" for success, else the expected text
  } cases[] = {
      {"/s/ok.crt", "/s/ok.key", "panel.example.com", ""},
      {"/s/ok.crt", "/s/ok.key", "PANEL.example.com.", ""},
      {"/s/ok.crt", "/s/ok.key", "x.apps.example.com", ""},
      {"/s/ok.crt", "/s/ok.key", "192.0.2.10", ""},
      {"/s/ok.crt", "/s/ok.key", "apps.example.com",
       "Сертификат не покрывает имя apps.example.com"},
      {"/s/ok.crt", "/s/ok.key", "x.y.apps.example.com",
       "Сертификат не покрывает имя x.y.apps.example.com"},
      {"/s/ok.crt", "/s/ok.key", "192.0.2.11", "Сертификат не покрывает имя 192.0.2.11"},
      {"/s/old.crt", "/s/old.key", "panel.example.com",
       "Срок действия сертификата ещё не начался или уже истёк"},
      // An expired certificate for another name fails on the name first.
      {"/s/old.crt", "/s/old.key", "x.example", "Сертификат не покрывает имя x.example"},
  };
  for (const auto& c : cases) {
    auto r = validatedPair(c.crt, c.key, c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error().text);
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().text, c.error);
      EXPECT_TRUE(r.error().isUser());
    }
  }

  // Each file is sound by itself but they come from different pairs. The error is not a user
  // error, and only its fixed prefix is compared.
  auto mismatch = validatedPair("/s/ok.crt", "/s/other.key", "panel.example.com");
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().text.starts_with("Сертификат/ключ: ")) << mismatch.error().text;
  EXPECT_FALSE(mismatch.error().isUser());
  EXPECT_FALSE(validatedPair("/s/missing.crt", "/s/ok.key", "panel.example.com"));

  // Not yet valid: the certificate starts an hour before the moment it was made.
  makePair({"panel.example.com"}, 30, "/s/future.crt", "/s/future.key",
           testNow.addSeconds(2 * 3600));
  // Made two hours ahead and starting one hour earlier than that, the certificate becomes valid an
  // hour after testNow. It gets the same message as an expired one.
  auto future = validatedPair("/s/future.crt", "/s/future.key", "panel.example.com");
  ASSERT_FALSE(future);
  EXPECT_EQ(future.error().text, "Срок действия сертификата ещё не начался или уже истёк");
}
