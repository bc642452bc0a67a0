// The mail.* actions over HTTP against the built panel in demo mode, as the console calls them:
// refusals before setup, the setup job, domains with their DKIM keys, mailboxes, aliases and the
// DNS proposal, and the files they leave under the demo root.
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "support/demo_panel.h"

using namespace zvtest;
namespace json = boost::json;

namespace {

class MailAPI : public zvtest::DemoSuite<MailAPI> {
 protected:
  static json::object mailState() {
    auto v = json::parse(readText(panel->home() + "/etc/state.json"));
    return v.at("mail").as_object();
  }
  static void setup() {
    auto id = data("mail.setup", json::object{{"hostname", "Mail.Example.com"}});
    auto j = waitJob(std::string(id.at("job").as_string()));
    ASSERT_EQ(j.at("status"), "done") << json::serialize(j);
  }
};

const std::string kAddrMsg =
    "Адрес вида name@example.com; имя — латиница, цифры, точка, +, - или _";

}  // namespace

// One story in order: the state each step leaves is what the next one works on.
TEST_F(MailAPI, BeforeSetupEverythingIsRefused) {
  auto list = data("mail.list").as_object();
  EXPECT_EQ(list.at("ready"), false);
  for (const char* s : {"smtp", "imap", "dkim"}) EXPECT_EQ(list.at(s), false) << s;
  EXPECT_TRUE(list.at("certs").is_array());
  const std::string msg = "Сначала настройте почтовый сервер";
  EXPECT_EQ(error("mail.domain.add", json::object{{"name", "example.com"}}), msg);
  EXPECT_EQ(error("mail.domain.delete", json::object{{"name", "example.com"}}), msg);
  EXPECT_EQ(error("mail.box.save", json::object{{"address", "a@example.com"}}), msg);
  EXPECT_EQ(error("mail.box.delete", json::object{{"address", "a@example.com"}}), msg);
  EXPECT_EQ(error("mail.alias.save",
                  json::object{{"address", "a@example.com"}, {"target", "b@example.com"}}),
            msg);
  EXPECT_EQ(error("mail.alias.delete", json::object{{"address", "a@example.com"}}), msg);
  EXPECT_EQ(error("mail.dns", json::object{{"name", "example.com"}}), "Домен не найден");
  EXPECT_EQ(mode("/etc/postfix/main.cf"), -1);
}

TEST_F(MailAPI, SetupRefusalsAndTheJob) {
  EXPECT_EQ(error("mail.setup", json::object{{"hostname", "bad host"}}),
            "Неверное имя домена: bad host");
  EXPECT_EQ(
      error("mail.setup", json::object{{"hostname", "mail.example.com"}, {"certificate", "nope"}}),
      "Сертификат не найден");
  // The demo's certificate does not cover the mail host name (and has no key file).
  EXPECT_FALSE(error("mail.setup",
                     json::object{{"hostname", "mail.other.org"}, {"certificate", "example.com"}})
                   .empty());
  EXPECT_FALSE(mailState().at("ready").as_bool());

  setup();
  auto list = data("mail.list").as_object();
  EXPECT_EQ(list.at("ready"), true);
  EXPECT_EQ(list.at("hostname"), "mail.example.com");
  EXPECT_EQ(list.at("certificate"), "");
  for (const char* s : {"smtp", "imap", "dkim"}) EXPECT_EQ(list.at(s), true) << s;
  auto m = mailState();
  EXPECT_EQ(m.at("dovecot24"), true);  // the demo's placeholder version is 2.4.0
  EXPECT_EQ(m.at("uid"), 5000);
  EXPECT_EQ(m.at("gid"), 5000);

  EXPECT_EQ(file("/etc/zenivolta/mail-owned"), "ZENIVOLTA\n");
  EXPECT_EQ(mode("/etc/zenivolta/mail-owned"), 0600);
  EXPECT_EQ(mode("/etc/zenivolta/mail/server.crt"), 0644);
  EXPECT_EQ(mode("/etc/zenivolta/mail/server.key"), 0600);
  EXPECT_EQ(mode("/etc/dovecot/zenivolta-users"), 0640);
  EXPECT_EQ(mode("/etc/postfix/main.cf"), 0644);
  EXPECT_NE(file("/etc/postfix/main.cf").find("myhostname = mail.example.com\n"),
            std::string::npos);
  EXPECT_TRUE(file("/etc/dovecot/dovecot.conf").starts_with("dovecot_config_version = 2.4.0\n"));
  const std::string master = file("/etc/postfix/master.cf");
  EXPECT_TRUE(master.starts_with("smtp inet n - n - - smtpd\n\n# BEGIN ZENIVOLTA SUBMISSION\n"))
      << master;

  // Every setup without a chosen certificate issues a fresh self-signed pair; master.cf keeps
  // one block.
  const std::string crt = file("/etc/zenivolta/mail/server.crt");
  setup();
  EXPECT_NE(file("/etc/zenivolta/mail/server.crt"), crt);
  EXPECT_EQ(file("/etc/postfix/master.cf"), master);
  EXPECT_TRUE(panel->log().find("[demo] systemctl mask postfix") != std::string::npos);
}

TEST_F(MailAPI, Domains) {
  EXPECT_EQ(error("mail.domain.add", json::object{{"name", "bad domain"}}),
            "Неверное имя домена: bad domain");
  data("mail.domain.add", json::object{{"name", "Пример.РФ"}});
  EXPECT_EQ(error("mail.domain.add", json::object{{"name", "xn--e1afmkfd.xn--p1ai"}}),
            "Домен уже добавлен");
  data("mail.domain.add", json::object{{"name", "EXAMPLE.com"}});
  auto domains = data("mail.list").at("domains").as_array();
  ASSERT_EQ(domains.size(), 2u);
  EXPECT_EQ(domains[0].at("name"), "xn--e1afmkfd.xn--p1ai");
  EXPECT_EQ(domains[1].at("name"), "example.com");
  const std::string pub(domains[1].at("public_key").as_string());
  EXPECT_GT(pub.size(), 350u);  // a 2048-bit SubjectPublicKeyInfo in Base64

  const std::string key = "/etc/opendkim/zenivolta/keys/example.com.key";
  EXPECT_TRUE(file(key).starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_EQ(mode(key), 0600);
  EXPECT_EQ(file("/etc/opendkim/zenivolta/sign.table"),
            "*@xn--e1afmkfd.xn--p1ai zeni.xn--e1afmkfd.xn--p1ai\n*@example.com zeni.example.com\n");

  // A name that is not listed: nothing changes, no error.
  data("mail.domain.delete", json::object{{"name", "nothing.example"}});
  data("mail.domain.delete", json::object{{"name", "example.com"}});
  EXPECT_EQ(data("mail.list").at("domains").as_array().size(), 1u);
  EXPECT_EQ(file(key).empty(), false);  // the key stays
  data("mail.domain.add", json::object{{"name", "example.com"}});
  EXPECT_EQ(data("mail.list").at("domains").as_array()[1].at("public_key"), json::value(pub));

  auto dns = data("mail.dns", json::object{{"name", "example.com"}}).as_object();
  EXPECT_EQ(dns.at("hostname"), "mail.example.com");
  EXPECT_EQ(
      json::serialize(dns.at("records")),
      json::serialize(json::array{
          json::object{{"type", "MX"}, {"name", "example.com"}, {"value", "10 mail.example.com."}},
          json::object{{"type", "TXT"}, {"name", "example.com"}, {"value", "v=spf1 mx -all"}},
          json::object{{"type", "TXT"},
                       {"name", "zeni._domainkey.example.com"},
                       {"value", "v=DKIM1; k=rsa; p=" + pub}},
          json::object{
              {"type", "TXT"}, {"name", "_dmarc.example.com"}, {"value", "v=DMARC1; p=none"}},
      }));
  EXPECT_EQ(error("mail.dns", json::object{{"name", "EXAMPLE.com"}}), "Домен не найден");
}

TEST_F(MailAPI, Boxes) {
  // A generated password, returned once; a new box is enabled whatever the request says.
  auto made =
      data("mail.box.save", json::object{{"address", " Info@Example.COM "}, {"enabled", false}})
          .as_object();
  EXPECT_EQ(made.at("address"), "info@example.com");
  const std::string generated(made.at("password").as_string());
  EXPECT_EQ(generated.size(), 20u);
  auto boxes = data("mail.list").at("boxes").as_array();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].at("enabled"), true);
  EXPECT_FALSE(boxes[0].as_object().contains("hash"));
  const std::string users = file("/etc/dovecot/zenivolta-users");
  EXPECT_TRUE(users.starts_with("info@example.com:{BLF-CRYPT}$2b$10$")) << users;
  EXPECT_TRUE(users.ends_with(":5000:5000::/var/vmail/zenivolta/example.com/info::\n"));
  EXPECT_EQ(mode("/var/vmail/zenivolta/example.com/info/Maildir/new"), 0700);

  struct Case {
    json::object req;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{{"address", "info@example.com"}}, "Ящик уже существует"},
      {{{"address", "new@example.com"}, {"edit", true}}, "Ящик не найден"},
      {{{"address", "a@unlisted.org"}}, "Сначала добавьте почтовый домен"},
      {{{"address", "a..b@example.com"}}, kAddrMsg},
      {{{"address", "a@example.com\nb@example.com OK"}}, kAddrMsg},
      {{{"address", "a b@example.com"}}, kAddrMsg},
      {{{"address", "a@exam ple.com"}}, "Неверное имя домена: exam ple.com"},
      {{{"address", "p11@example.com"}, {"password", std::string(11, 'x')}},
       "Пароль: от 12 до 72 байт"},
      {{{"address", "p73@example.com"}, {"password", std::string(73, 'x')}},
       "Пароль: от 12 до 72 байт"},
      {{{"address", "p0@example.com"}, {"password", std::string("abcdef\0ghijklmn", 15)}},
       "Пароль не может содержать нулевой байт"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error("mail.box.save", c.req), c.err) << json::serialize(c.req);
  EXPECT_EQ(data("mail.list").at("boxes").as_array().size(), 1u);

  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"p12@example.com", std::string(12, 'x')},
      {"p72@example.com", std::string(72, 'x')},
      {"p6@example.com", "пароль"},  // six Cyrillic letters are twelve bytes
  };
  for (const auto& [address, pass] : accepted)
    EXPECT_EQ(data("mail.box.save", json::object{{"address", address}, {"password", pass}})
                  .at("password"),
              json::value(pass));

  // An edit without a password keeps the hash and answers an empty password; an edit that
  // omits "enabled" disables the box, and a disabled box is absent from every table.
  const std::string hashBefore(mailState().at("boxes").as_array()[0].at("hash").as_string());
  auto edited =
      data("mail.box.save", json::object{{"address", "info@example.com"}, {"edit", true}});
  EXPECT_EQ(edited.at("password"), "");
  EXPECT_EQ(mailState().at("boxes").as_array()[0].at("hash"), json::value(hashBefore));
  EXPECT_EQ(mailState().at("boxes").as_array()[0].at("enabled"), false);
  EXPECT_EQ(file("/etc/dovecot/zenivolta-users").find("info@example.com"), std::string::npos);
  EXPECT_EQ(file("/etc/postfix/zenivolta/boxes").find("info@example.com"), std::string::npos);
  data("mail.box.save", json::object{{"address", "info@example.com"},
                                     {"edit", true},
                                     {"enabled", true},
                                     {"password", "a new password"}});
  EXPECT_NE(mailState().at("boxes").as_array()[0].at("hash"), json::value(hashBefore));
  EXPECT_TRUE(panel->log().find("[demo] doveadm kick info@example.com") != std::string::npos);

  // No password or hash reaches the log or the operations journal.
  const std::string log = panel->log();
  const std::string ops = readText(panel->home() + "/var/ops.jsonl");
  for (const std::string& secret :
       {generated, std::string("a new password"), hashBefore.substr(11)}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(ops.find(secret), std::string::npos) << secret;
  }
}

TEST_F(MailAPI, AliasesAndDeletionOrder) {
  struct Case {
    json::object req;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{{"address", "info@example.com"}, {"target", "p12@example.com"}}, "Адрес занят"},
      {{{"address", "x@example.com"}, {"target", "p12@example.com"}, {"edit", true}},
       "Псевдоним не найден"},
      {{{"address", "x@example.com"}, {"target", "nobody@example.com"}},
       "Псевдоним должен указывать на существующий ящик панели"},
      {{{"address", "x@unlisted.org"}, {"target", "info@example.com"}},
       "Сначала добавьте почтовый домен"},
      {{{"address", "x@example.com"}, {"target", "info@example.com, root@example.com"}}, kAddrMsg},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error("mail.alias.save", c.req), c.err) << json::serialize(c.req);

  data("mail.alias.save",
       json::object{{"address", "Sales@example.com"}, {"target", "info@example.com"}});
  EXPECT_EQ(error("mail.alias.save",
                  json::object{{"address", "sales@example.com"}, {"target", "p12@example.com"}}),
            "Адрес занят");
  EXPECT_EQ(error("mail.box.save", json::object{{"address", "sales@example.com"}}), "Адрес занят");
  data("mail.alias.save",
       json::object{
           {"address", "sales@example.com"}, {"target", "p12@example.com"}, {"edit", true}});
  EXPECT_EQ(file("/etc/postfix/zenivolta/aliases"), "sales@example.com p12@example.com\n");

  EXPECT_EQ(error("mail.box.delete", json::object{{"address", "p12@example.com"}}),
            "Сначала удалите псевдонимы этого ящика");
  EXPECT_EQ(error("mail.domain.delete", json::object{{"name", "example.com"}}),
            "Сначала удалите ящики домена");
  for (const char* a : {"info@example.com", "p72@example.com", "p6@example.com"})
    data("mail.box.delete", json::object{{"address", a}});
  // Only p12 and the alias remain: the alias blocks the box, then the box blocks the domain.
  EXPECT_EQ(error("mail.domain.delete", json::object{{"name", "example.com"}}),
            "Сначала удалите ящики домена");
  // An alias in the other domain, pointing here, keeps that domain.
  data("mail.alias.save", json::object{{"address", "x@пример.рф"}, {"target", "p12@example.com"}});
  EXPECT_EQ(error("mail.domain.delete", json::object{{"name", "xn--e1afmkfd.xn--p1ai"}}),
            "Сначала удалите псевдонимы домена");
  data("mail.alias.delete", json::object{{"address", "x@xn--e1afmkfd.xn--p1ai"}});
  data("mail.alias.delete", json::object{{"address", "sales@example.com"}});
  data("mail.box.delete", json::object{{"address", "p12@example.com"}});
  data("mail.domain.delete", json::object{{"name", "example.com"}});
  // The mail stays on disk.
  EXPECT_EQ(mode("/var/vmail/zenivolta/example.com/info/Maildir/cur"), 0700);
  EXPECT_EQ(file("/etc/postfix/zenivolta/boxes"), "");
}
