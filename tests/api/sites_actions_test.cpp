// The site actions over HTTP against the built panel in demo mode.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "support/demo_panel.h"

namespace {

namespace json = boost::json;

// Drives the site and user actions through the panel's HTTP API and compares the answers with
// exact texts and values. Quick actions are checked through data() or error(); sites.start answers
// with a job id, and waitJob() fetches the record that holds its result or failure. Stored state
// is then read back with the list and get actions, so a test covers what was saved as well as what
// was answered. The steps inside a test depend on order, since later ones use sites and users made
// earlier. siteStr() turns a non-string value into "", so a null field fails a comparison instead
// of throwing.
std::string siteStr(const json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : "";
}

class SitesAPI : public zvtest::DemoSuite<SitesAPI> {};

TEST_F(SitesAPI, StartCreatesOneJobPerDomainAndRefusesDuplicates) {
  // A bad name is refused in the request itself, so no job id is handed out.
  EXPECT_EQ(error("sites.start", R"({"domain":"bad;name.test"})"),
            "Неверное имя домена: bad;name.test");
  // Capitals and Cyrillic are deliberate: the name must come back lowercased in the list and as an
  // xn-- name in the record.
  const std::string form =
      R"({"domain":"Новый-Сайт.рф","aliases":"www.новый-сайт.рф","mode":"static"})";
  // The form is sent twice before any wait, so the second call has to answer with the job the
  // first one started.
  std::string a = std::string(data("sites.start", form).at("job").as_string());
  std::string b = std::string(data("sites.start", form).at("job").as_string());
  EXPECT_EQ(a, b);
  auto job = waitJob(a);
  // Stops here on failure, as the lines below read members of "result".
  ASSERT_EQ(job.at("status"), "done") << job;
  EXPECT_EQ(job.at("result").at("info"), "Сайт сохранён");
  // The ASCII form is the key for every later call; the Unicode spelling is only for display.
  const std::string domain = std::string(job.at("result").at("domain").as_string());
  EXPECT_TRUE(domain.starts_with("xn--"));

  // With the site in place the same form still gets a job id, and the refusal appears in the job's
  // record, not in the start answer.
  auto again = waitJob(std::string(data("sites.start", form).at("job").as_string()));
  EXPECT_EQ(again.at("status"), "error");
  EXPECT_EQ(siteStr(again.at("error")), "Сайт " + domain + " уже есть");

  // Listed by Unicode form: Latin names first, the Cyrillic one after them.
  auto rows = data("sites.list", "{}").as_array();
  // Guards back(), which is undefined on an empty array; two rows are needed for the order to mean
  // anything.
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows.back().at("unicode"), "новый-сайт.рф");
  EXPECT_EQ(siteStr(rows.back().at("site").at("domain")), domain);
  // Static mode stores no PHP version, unlike plain.test below, which names no mode and gets 8.3.
  EXPECT_EQ(rows.back().at("site").at("php"), "");

  auto got = data("sites.get", R"({"domain":")" + domain + R"("})").as_object();
  EXPECT_NE(std::string(got.at("vhost").as_string())
                .find("server_name " + domain + " www." + domain + ";"),
            std::string::npos);
  EXPECT_NE(std::string(got.at("custom").as_string()).find("# Свои правила nginx для " + domain),
            std::string::npos);

  // Success without a payload is a null "data"; the lookup after it proves the record is gone.
  EXPECT_TRUE(data("sites.delete", R"({"domain":")" + domain + R"(","files":true})").is_null());
  EXPECT_EQ(error("sites.get", R"({"domain":")" + domain + R"("})"), "Сайт не найден");
}

TEST_F(SitesAPI, SaveErrors) {
  struct Case {
    const char* body;
    const char* err;
  };
  for (
      const Case& c : {
          // The ";" would end the proxy_pass directive and make "return 200" a directive of its
          // own.
          Case{
              R"({"domain":"p.test","mode":"proxy","proxy_to":"http://127.0.0.1:3000; return 200"})",
              "Адрес проксирования вида http://127.0.0.1:3000"},
          Case{R"({"domain":"p.test","mode":"cgi"})", "Неверный режим сайта"},
          Case{R"({"domain":"p.test","static_expires":"30 days"})", "Срок кэша статики вида 30d"},
          Case{R"({"domain":"p.test","ssl":"none"})", "Нет сертификата none"},
          Case{R"({"domain":"p.test","backend":"iis"})", "Неизвестный веб-сервер"},
          Case{R"({"domain":"p.test","php":"9.9"})", "Неизвестная версия PHP 9.9"},
          Case{R"({"domain":"p.test","edit":true})", "Сайт p.test не найден"},
          Case{R"({"domain":"p.test","root":"data/www/p test"})",
               "Путь папки сайта не должен содержать пробелы и специальные символы конфигурации"},
          // A trailing backslash would escape nginx's ";" after proxy_pass.
          Case{R"({"domain":"p.test","mode":"proxy","proxy_to":"http://127.0.0.1:3000/\\"})",
               "Адрес проксирования вида http://127.0.0.1:3000"},
          Case{R"({"domain":"p.test","mode":"proxy","proxy_to":"http://127.0.0.1:3000/\u0000"})",
               "Адрес проксирования вида http://127.0.0.1:3000"},
          Case{R"({"domain":"p.test","mode":"proxy","proxy_to":"http://127.0.0.1/$host"})",
               "Адрес проксирования вида http://127.0.0.1:3000"},
          Case{R"({"domain":"p.test","root":"data/www/p\u000btest"})",
               "Путь папки сайта не должен содержать пробелы и специальные символы конфигурации"},
          Case{
              R"({"domain":"p.test","mode":"proxy","proxy_to":"http://127.0.0.1:3000","php":"../x"})",
              "Неизвестная версия PHP ../x"},
      })
    EXPECT_EQ(error("sites.save", c.body), c.err) << c.body;
  // Each case reuses p.test, so a single row with that name means a refused form was saved anyway.
  // The named value keeps the array alive for the loop.
  const json::value list = data("sites.list", "{}");
  for (const auto& row : list.as_array()) EXPECT_NE(siteStr(row.at("site").at("domain")), "p.test");
}

TEST_F(SitesAPI, SaveSuspendAndUsers) {
  // Saving a site for the user "plain" also brings that user into being, which the users checks
  // below rely on.
  auto site =
      data("sites.save", R"({"domain":"plain.test","user":"plain","max_body":20000})").as_object();
  EXPECT_EQ(site.at("domain"), "plain.test");
  // An out-of-range size is replaced, not refused: 20000 is sent and 64 is stored.
  EXPECT_EQ(site.at("max_body"), 64);
  EXPECT_EQ(site.at("php"), "8.3");

  EXPECT_EQ(error("sites.suspend", R"({"domain":"nope.test","suspend":true})"), "Сайт не найден");
  EXPECT_TRUE(data("sites.suspend", R"({"domain":"plain.test","suspend":true})").is_null());
  auto got = data("sites.get", R"({"domain":"plain.test"})").as_object();
  EXPECT_EQ(got.at("site").at("suspended"), true);
  // Suspension has to reach the generated server block, not just the flag in the record.
  EXPECT_NE(std::string(got.at("vhost").as_string()).find("return 503;"), std::string::npos);

  // A capital letter is refused rather than lowered, otherwise "Plain" would fall into the
  // duplicate case that follows.
  EXPECT_EQ(error("users.create", R"({"name":"Plain"})"),
            "Имя пользователя: латиница в нижнем регистре, цифры и _, до 32 символов, начинается с "
            "буквы");
  EXPECT_EQ(error("users.create", R"({"name":"plain"})"), "Пользователь уже есть");
  EXPECT_EQ(error("sites.custom.save", R"({"domain":"plain.test","text":"a\u0000b"})"),
            "Свои правила nginx не должны содержать управляющие символы");
  EXPECT_TRUE(data("users.create", R"({"name":"lonely"})").is_null());
  // The flags catch a missing user, since the checks inside the loop would simply not run for one.
  bool seenLonely = false, seenPlain = false;
  const json::value users = data("users.list", "{}");
  for (const auto& u : users.as_array()) {
    if (u.at("name") == "lonely") {
      seenLonely = true;
      EXPECT_EQ(u.at("sites"), 0);
      EXPECT_EQ(u.at("home"), "/var/www/lonely");
    }
    if (u.at("name") == "plain") {
      seenPlain = true;
      // The one site is plain.test; suspending it does not take it out of the count.
      EXPECT_EQ(u.at("sites"), 1);
    }
  }
  EXPECT_TRUE(seenLonely && seenPlain);

  auto form = data("sites.form", "{}").as_object();
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(form.at("php"), (json::array{"8.2", "8.3"}));
  EXPECT_EQ(form.at("php_all").as_array().size(), 12u);
  EXPECT_EQ(form.at("apache"), false);
}

}  // namespace

// In demo mode both back ends are installed and taken over on the way (no command runs), and the
// site's server block hands it to the back end's port.
TEST_F(SitesAPI, BackEndsBehindNginx) {
  const struct {
    const char* backend;
    const char* port;
  } cases[] = {{"apache", "8080"}, {"openlitespeed", "8089"}};
  for (const auto& c : cases) {
    const std::string domain = std::string("be-") + c.backend + ".test";
    auto job = waitJob(std::string(
        data("sites.start", R"({"domain":")" + domain +
                                R"(","mode":"php","php":"8.2","backend":")" + c.backend + R"("})")
            .at("job")
            .as_string()));
    EXPECT_EQ(job.at("status"), "done") << job;
    auto got = data("sites.get", R"({"domain":")" + domain + R"("})").as_object();
    EXPECT_EQ(got.at("site").at("backend"), c.backend);
    EXPECT_NE(siteStr(got.at("vhost")).find(std::string("proxy_pass http://127.0.0.1:") + c.port + ";"),
              std::string::npos)
        << got.at("vhost");
    // Removes the site before the next round, so no back end is tested with the other's site still
    // present.
    EXPECT_TRUE(data("sites.delete", R"({"domain":")" + domain + R"(","files":true})").is_null());
  }
  // A root that would break out of the back end's configuration is refused before anything.
  EXPECT_EQ(
      error(
          "sites.save",
          R"({"domain":"be-bad.test","mode":"php","backend":"openlitespeed","root":"/var/www/x/data/www/a b"})"),
      "Путь OpenLiteSpeed не должен содержать пробелы и специальные символы конфигурации");
}
