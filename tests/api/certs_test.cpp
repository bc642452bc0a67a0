// The ssl.* and panel.* actions against the real binary in demo mode.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <boost/json.hpp>

#include "certs/tls.h"
#include "core/timeutil.h"
#include "support/demo_panel.h"
#include "support/files.h"
#include "support/loopback.h"

using namespace zvtest;
namespace json = boost::json;

namespace {

using zv::testing_files::modeOf;

// Gives a quoted and escaped JSON string. PEM text has line breaks, which are not allowed
// unescaped inside JSON strings.
std::string jstr(const std::string& s) {
  return json::serialize(json::value(s));
}

// Returns a copy of the row, or an empty object when no certificate has that name. Calling at() on
// the empty object throws, so a test that expects absence checks empty() instead.
json::object rowOf(const json::value& list, const std::string& name) {
  for (const auto& r : list.as_array())
    if (r.at("cert").at("name").as_string() == name) return r.as_object();
  return {};
}

// The common name of the certificate the panel presents to a new TLS client.
std::string servedCN(int port) {
  // An empty result means that the connection or the handshake failed, or that the subject has no
  // common name. The client does not verify the chain, which is OpenSSL's default for a client
  // context, so self-signed certificates are accepted.
  int fd = zv::testing::connectLoopback(port);
  if (fd < 0) return "";
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  // A name under .invalid cannot belong to a configured domain, so the result is what the panel
  // presents whatever name the client asks for.
  SSL_set_tlsext_host_name(ssl, "whatever.invalid");
  std::string cn;
  if (SSL_connect(ssl) == 1)
    if (X509* x = SSL_get1_peer_certificate(ssl)) {
      // Zeroed so that a subject without a common name leaves an empty string rather than stray
      // bytes.
      char buf[256] = {};
      X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf);
      cn = buf;
      // The get1 call returned a reference of its own, which has to be released apart from the SSL
      // object.
      X509_free(x);
    }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  // SSL_set_fd does not take over the descriptor, so freeing the SSL object leaves it open.
  close(fd);
  return cn;
}

// A certificate and key made here, optionally at another moment.
std::pair<std::string, std::string> pairFor(const std::vector<std::string>& names, int days,
                                            int64_t shiftSeconds = 0) {
  // Static because the clock is a plain function pointer, and a lambda converted to one cannot
  // capture a local variable.
  static int64_t shift;
  // Assigned apart from the declaration, since a static's initializer would run on the first call
  // alone and later calls would keep the old shift.
  shift = shiftSeconds;
  zv::setClockForTests(+[] { return zv::Time::fromUnix(time(nullptr) + shift); });
  auto pem = zv::selfSigned(names, days);
  // The replaced clock belongs to the whole test process, so it is put back before anything else
  // asks for the time.
  zv::setClockForTests(nullptr);
  EXPECT_TRUE(pem.has_value());
  return *pem;
}

}  // namespace

TEST(SSLActions, IssueSelfImportDeleteRenew) {
  DemoPanel api;
  Panel& p = api.raw();

  auto list = api.data("ssl.list");
  auto demo = rowOf(list, "example.com");
  // Stops the test here, as the at() call on an empty row would throw.
  ASSERT_FALSE(demo.empty()) << json::serialize(list);
  EXPECT_EQ(demo.at("sites"), json::array{"example.com"});

  // Let's Encrypt in demo mode: a 90-day certificate in certbot's place, bound to the site.
  auto le = api.data("ssl.le", R"({"site":"shop.example.com","email":"admin@example.com"})");
  EXPECT_EQ(le.at("type"), "le");
  EXPECT_EQ(le.at("domains"), json::array{"shop.example.com"});
  // The private key is readable by its owner alone.
  EXPECT_EQ(modeOf(api.root() + "/etc/letsencrypt/live/shop.example.com/privkey.pem"), 0600u);
  list = api.data("ssl.list");
  auto shop = rowOf(list, "shop.example.com");
  EXPECT_EQ(shop.at("sites"), json::array{"shop.example.com"});
  // The count is in whole days left, so shortly after issue 90 days can already show as 89.
  EXPECT_TRUE(shop.at("days") == 89 || shop.at("days") == 90) << json::serialize(shop);

  // Self-signed: names split at commas and blanks, the name derived from the first one.
  auto self =
      api.data("ssl.self", R"({"domains":"a.example.org, *.b.example.org 192.0.2.5","days":5000})");
  // No name was sent, so it is the first domain plus "-self".
  EXPECT_EQ(self.at("name"), "a.example.org-self");
  EXPECT_EQ(self.at("domains"), (json::array{"a.example.org", "*.b.example.org", "192.0.2.5"}));
  EXPECT_EQ(modeOf(api.root() + "/etc/nginx/zenivolta/ssl/a.example.org-self.key"), 0600u);
  EXPECT_EQ(modeOf(api.root() + "/etc/nginx/zenivolta/ssl/a.example.org-self.crt"), 0644u);
  // 365 days from the moment of issue; a moment later that is 364 whole days and some hours.
  auto days = rowOf(api.data("ssl.list"), "a.example.org-self").at("days");
  // The request asked for 5000 days; the count shows that the validity was cut to 365.
  EXPECT_TRUE(days == 364 || days == 365) << days;

  // Import of a wildcard certificate without a name, attached to a site.
  auto [crt, key] = pairFor({"*.example.net"}, 30);
  auto imp = api.data("ssl.import", R"({"crt":)" + jstr(crt) + R"(,"key":)" + jstr(key) +
                                        R"(,"site":"api.example.com"})");
  // Derived from the certificate's own name: "*.example.net" loses its wildcard part and gains
  // "-custom".
  EXPECT_EQ(imp.at("name"), "example.net-custom");
  EXPECT_EQ(rowOf(api.data("ssl.list"), "example.net-custom").at("sites"),
            json::array{"api.example.com"});

  // Success without a payload. The next call shows that renewal depends on the type, since the
  // self-signed certificate exists and is still refused.
  EXPECT_TRUE(api.data("ssl.renew", R"({"name":"example.com"})").is_null());
  EXPECT_EQ(api.error("ssl.renew", R"({"name":"a.example.org-self"})"),
            "Продлевать можно только Let’s Encrypt");

  EXPECT_TRUE(api.data("ssl.delete", R"({"name":"example.net-custom"})").is_null());
  // The key file has to go with the list entry, or an unlisted private key would stay on disk.
  EXPECT_FALSE(
      std::filesystem::exists(api.root() + "/etc/nginx/zenivolta/ssl/example.net-custom.key"));
  EXPECT_TRUE(rowOf(api.data("ssl.list"), "example.net-custom").empty());

  // No key material anywhere the panel writes about what it did.
  for (const std::string& text :
       {p.log(), readText(p.home() + "/var/ops.jsonl"), readText(p.home() + "/var/jobs.json")})
    EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos);
}

TEST(SSLActions, BadInputIsRefusedAndStoresNothing) {
  DemoPanel api;
  Panel& p = api.raw();
  // Kept as text and compared after the refused calls, so a change to any listed certificate would
  // show, not just an added one.
  auto before = json::serialize(api.data("ssl.list"));
  auto [crt, key] = pairFor({"imp.example.org"}, 30);
  // Same name and validity as the first pair but a different key, so mixing the two fails on the
  // key match and on nothing else.
  auto [otherCrt, otherKey] = pairFor({"imp.example.org"}, 30);
  // Issued 60 days ago for 30 days, so it ran out about 30 days ago. Certificate and key match,
  // which leaves the dates as the reason for refusal.
  auto [oldCrt, oldKey] = pairFor({"imp.example.org"}, 30, -60 * 86400);

  // A wildcard is fine as a domain but not as a certificate name, which also serves as a file
  // name. The address starting with "--" is refused although it has an @, as a command could take
  // it for an option.
  struct {
    std::string action, body, error;
  } cases[] = {
      {"ssl.import", R"({"crt":"-----BEGIN NOTHING-----","key":)" + jstr(key) + "}",
       "Сертификат и ключ не подходят друг к другу: в сертификате нет блока CERTIFICATE"},
      {"ssl.import", R"({"crt":)" + jstr(crt) + R"(,"key":)" + jstr(otherKey) + "}",
       "Сертификат и ключ не подходят друг к другу: закрытый ключ не соответствует открытому ключу "
       "сертификата"},
      {"ssl.import", R"({"crt":)" + jstr(oldCrt) + R"(,"key":)" + jstr(oldKey) + "}",
       "Срок действия сертификата ещё не начался или уже истёк"},
      {"ssl.import", R"({"name":"x;reboot","crt":)" + jstr(crt) + R"(,"key":)" + jstr(key) + "}",
       "Имя сертификата: латиница, цифры, точка, дефис"},
      {"ssl.self", R"({"domains":"*.example.org","name":"*.example.org"})",
       "Имя сертификата: латиница, цифры, точка, дефис"},
      {"ssl.self", R"({"domains":"a.example.org;reboot"})",
       "Неверное имя домена: a.example.org;reboot"},
      {"ssl.self", R"({"domains":"a.example.org}"})", "Неверное имя домена: a.example.org}"},
      {"ssl.self", R"({"domains":" , "})", "Укажите домены"},
      {"ssl.le", R"({"site":"example.com","email":"not-an-address"})", "Неверный e-mail"},
      {"ssl.le", R"({"site":"example.com","email":"--server@example.com"})", "Неверный e-mail"},
      {"ssl.le", R"({"site":"nosuch.example"})", "Выберите сайт"},
      {"ssl.delete", R"({"name":"nosuch"})", "Нет сертификата"},
      {"ssl.renew", R"({"name":"nosuch"})", "Продлевать можно только Let’s Encrypt"},
  };
  for (const auto& c : cases) EXPECT_EQ(api.error(c.action, c.body), c.error) << c.body;
  EXPECT_EQ(json::serialize(api.data("ssl.list")), before);
  // No import or self-signed request succeeded in this test, so not even the folder may exist.
  EXPECT_FALSE(std::filesystem::exists(api.root() + "/etc/nginx/zenivolta/ssl"));
}

TEST(PanelActions, ConfigureSwapsTheServedCertificateWithoutRestart) {
  DemoPanel api(true);
  Panel& p = api.raw();
  // Before an address is set the panel already serves some certificate. Its name does not matter
  // here, just that a handshake works.
  std::string fallbackCN = servedCN(p.port);
  ASSERT_FALSE(fallbackCN.empty());

  auto s = api.data("panel.settings");
  EXPECT_EQ(s.at("domain"), "");
  EXPECT_EQ(s.at("certificate"), "");
  // With no domain set the host part of the address is empty and the port follows the slashes
  // directly.
  EXPECT_EQ(s.at("url").as_string(), "https://:" + std::to_string(p.port));
  EXPECT_TRUE(s.at("certs").is_array());

  // The reply carries a job id, and the outcome is read from the finished job. The domain is sent
  // in mixed case and comes back in lower case.
  auto job = api.data("panel.configure", R"({"domain":"Panel.Example.net","mode":"self"})");
  auto done = api.waitJob(std::string(job.at("job").as_string()));
  ASSERT_EQ(done.at("status"), "done") << json::serialize(done);
  std::string url = "https://panel.example.net:" + std::to_string(p.port);
  EXPECT_EQ(done.at("result").at("url").as_string(), url);
  EXPECT_EQ(done.at("result").at("info"), "Адрес и сертификат сохранены");
  // Same process and same port: a new handshake gets the new certificate without a restart.
  EXPECT_EQ(servedCN(p.port), "panel.example.net");

  s = api.data("panel.settings");
  EXPECT_EQ(s.at("domain"), "panel.example.net");
  // The name is "panel-" plus the domain with its dots turned into dashes.
  EXPECT_EQ(s.at("certificate"), "panel-panel-example-net");
  EXPECT_EQ(s.at("url").as_string(), url);
  std::string block =
      readText(api.root() + "/etc/nginx/zenivolta/vhosts/000-zenivolta-address.conf");
  EXPECT_NE(block.find(" server_name panel.example.net;\n"), std::string::npos) << block;
  // Visitors who come to nginx under this name are sent on to the panel's port, with path and
  // query kept by $request_uri.
  EXPECT_NE(block.find("return 302 " + url + "$request_uri;"), std::string::npos) << block;

  // The served certificate cannot be deleted, nor replaced by choosing "self" again.
  EXPECT_EQ(api.error("ssl.delete", R"({"name":"panel-panel-example-net"})"),
            "Сертификат используется панелью или почтой. Сначала выберите другой");
  // This refusal appears when the job runs, so the call itself succeeds and the error has to be
  // read from the job.
  job = api.data("panel.configure", R"({"domain":"panel.example.net","mode":"self"})");
  done = api.waitJob(std::string(job.at("job").as_string()));
  EXPECT_EQ(done.at("status"), "error");
  EXPECT_EQ(done.at("error"),
            "Сертификат используется панелью или почтой. Добавьте новый под другим именем и "
            "выберите его в настройках");
  EXPECT_EQ(servedCN(p.port), "panel.example.net");
  EXPECT_NE(readText(api.root() + "/etc/nginx/zenivolta/vhosts/000-zenivolta-address.conf")
                .find("panel.example.net"),
            std::string::npos)
      << "the block of the served address was put back";

  // A domain that a site already serves needs no block of its own.
  job = api.data("panel.configure",
                 R"({"domain":"www.example.com","mode":"le","email":"admin@example.com"})");
  done = api.waitJob(std::string(job.at("job").as_string()));
  ASSERT_EQ(done.at("status"), "done") << json::serialize(done);
  EXPECT_EQ(servedCN(p.port), "www.example.com");
  // The file written for the previous address must be gone, not merely left unused.
  EXPECT_FALSE(std::filesystem::exists(api.root() +
                                       "/etc/nginx/zenivolta/vhosts/000-zenivolta-address.conf"));
  EXPECT_EQ(api.data("panel.settings").at("certificate"), "zenivolta-www-example-com");
}

TEST(PanelActions, ConfigureRefusesBeforeStartingAJob) {
  DemoPanel api;
  Panel& p = api.raw();
  // A real certificate for another name, so that the "existing" case below gets past the lookup
  // and fails on the name it covers.
  ASSERT_TRUE(
      api.data("ssl.self", R"({"domains":"other.example.org","name":"other"})").is_object());

  // The mode must match exactly, so "LE" is refused like an unknown word, and a missing mode gets
  // the same answer as an empty one.
  struct {
    std::string body, error;
  } cases[] = {
      {R"({"domain":"panel.example.org","mode":"magic"})", "Выберите тип сертификата"},
      {R"({"domain":"panel.example.org","mode":""})", "Выберите тип сертификата"},
      {R"({"domain":"panel.example.org"})", "Выберите тип сертификата"},
      {R"({"domain":"panel.example.org","mode":"LE"})", "Выберите тип сертификата"},
      {R"({"domain":"panel.example.org","mode":"existing","certificate":"nosuch"})",
       "Выберите сертификат"},
      {R"({"domain":"panel.example.org","mode":"existing"})", "Выберите сертификат"},
      {R"({"domain":"panel.example.org","mode":"existing","certificate":"other"})",
       "Сертификат не покрывает имя panel.example.org"},
      {R"({"domain":"panel;example.org","mode":"self"})", "Неверное имя домена: panel;example.org"},
      {R"({"domain":"panel.example.org","mode":"le","email":"nobody"})", "Неверный e-mail"},
  };
  // The error is read from the reply to the call, so these inputs are turned down before there is
  // a job to wait for.
  for (const auto& c : cases) EXPECT_EQ(api.error("panel.configure", c.body), c.error) << c.body;
  // The refused calls must also leave the saved settings and the nginx block untouched.
  auto s = api.data("panel.settings");
  EXPECT_EQ(s.at("domain"), "");
  EXPECT_EQ(s.at("certificate"), "");
  EXPECT_FALSE(std::filesystem::exists(api.root() +
                                       "/etc/nginx/zenivolta/vhosts/000-zenivolta-address.conf"));
}
