// The db.* actions over HTTP against the built panel in demo mode, as the console calls them:
// nothing runs on the machine, so these check the answers, the state and the journal.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "support/demo_panel.h"

namespace {

namespace json = boost::json;

// Sends database, database server and phpMyAdmin requests to a demo panel and compares the
// answers, down to the exact error texts. rows() reads db.list and names() reduces it to the
// names, so a test can compare the list before and after a change. Databases and servers that a
// test adds are deleted again at its end. This matters wherever state carries over:
// ListShowsTheSampleDatabases wants example in the first row, and a leftover alpha would sort
// ahead of it.
class DatabasesAPI : public zvtest::DemoSuite<DatabasesAPI> {
 protected:
  // Returned by value, since the answer it is taken from is a temporary that ends with the
  // statement.
  static json::array rows() { return data("db.list", "{}").at("rows").as_array(); }
  static std::vector<std::string> names() {
    std::vector<std::string> n;
    for (const auto& r : rows()) n.emplace_back(r.at("db").at("name").as_string());
    return n;
  }
};

}  // namespace

TEST_F(DatabasesAPI, ListShowsTheSampleDatabases) {
  json::object d = data("db.list", "{}").as_object();
  EXPECT_EQ(d.at("server"), true);  // every service reads as active in demo mode
  EXPECT_EQ(d.at("pma"), false);
  json::array r = d.at("rows").as_array();
  ASSERT_GE(r.size(), 2u);
  const auto& first = r[0].as_object();
  EXPECT_EQ(first.at("db").at("name"), "example");
  EXPECT_EQ(first.at("db").at("site"), "example.com");
  EXPECT_EQ(first.at("server"), "MariaDB (основной)");
  EXPECT_EQ(first.at("port"), 3306);
  EXPECT_EQ(first.at("size"), 0);
}

// With an empty password the panel makes one up, and the test learns it from the answer to look
// for it later in the journal, the log and the state file.
TEST_F(DatabasesAPI, CreateDeleteAndPassword) {
  json::value made = data(
      "db.create",
      R"({"name":"zeta_db","user":"","password":"","owner":"shop","site":"shop.example.com","charset":"koi8r"})");
  std::string pass(made.at("password").as_string());
  EXPECT_EQ(pass.size(), 16u);
  // Generated passwords leave out characters that are easily confused, such as l, 1 and I.
  EXPECT_EQ(pass.find_first_of("ilo01IO"), std::string::npos) << pass;
  EXPECT_EQ(error("db.create", R"({"name":"zeta_db","password":"12345678"})"),
            "База zeta_db уже есть");

  // The backslashes in the raw literal are JSON escapes, so the panel receives nine characters,
  // among them both quotes, a backslash and a line break, and must return them unchanged.
  json::value given =
      data("db.create", R"({"name":"alpha","user":"zeta_db","password":"p'\"\\;--\n1"})");
  EXPECT_EQ(given.at("password"), "p'\"\\;--\n1");
  auto n = names();
  ASSERT_GE(n.size(), 4u);
  EXPECT_TRUE(std::is_sorted(n.begin(), n.end()));
  EXPECT_EQ(n.front(), "alpha");

  EXPECT_EQ(data("db.password", R"({"name":"alpha","password":"abcdefgh"})").at("password"),
            "abcdefgh");
  EXPECT_EQ(data("db.password", R"({"name":"alpha"})").at("password").as_string().size(), 16u);
  EXPECT_EQ(error("db.password", R"({"name":"alpha","password":"short"})"),
            "Пароль — минимум 8 символов");
  EXPECT_EQ(error("db.password", R"({"name":"ghost","password":"abcdefgh"})"), "База не найдена");

  EXPECT_TRUE(data("db.delete", R"({"name":"alpha","drop_user":true})").is_null());
  EXPECT_TRUE(data("db.delete", R"({"name":"zeta_db","drop_user":true})").is_null());
  EXPECT_EQ(error("db.delete", R"({"name":"alpha"})"), "База не найдена");
  n = names();
  EXPECT_EQ(std::count(n.begin(), n.end(), "alpha"), 0);

  // The journal names each change and never holds a password.
  std::string ops = zvtest::readText(panel->home() + "/var/ops.jsonl");
  // The journal is matched as raw text, so the order of the keys and the unescaped Cyrillic are
  // part of the check.
  EXPECT_NE(ops.find(R"("action":"База данных: создание","object":"zeta_db")"), std::string::npos)
      << ops;
  EXPECT_NE(ops.find(R"("action":"База данных: удаление","object":"alpha")"), std::string::npos);
  EXPECT_NE(ops.find(R"("action":"База данных: смена пароля")"), std::string::npos);
  // pass is random and 16 characters long, which makes a chance match practically impossible.
  EXPECT_EQ(ops.find(pass), std::string::npos);
  EXPECT_EQ(ops.find("abcdefgh"), std::string::npos);
  EXPECT_EQ(panel->log().find(pass), std::string::npos);
  EXPECT_EQ(zvtest::readText(panel->home() + "/etc/state.json").find(pass), std::string::npos);
}

TEST_F(DatabasesAPI, BadInputIsRefusedAndStoresNothing) {
  const auto before = names();
  struct Case {
    std::string body, error;
  };
  const std::vector<Case> cases = {
      {R"({"name":"my-db","password":"12345678"})", "Имя базы: латиница, цифры и _"},
      {R"({"name":"x`; DROP DATABASE example; --","password":"12345678"})",
       "Имя базы: латиница, цифры и _"},
      {R"({"name":"база","password":"12345678"})", "Имя базы: латиница, цифры и _"},
      {R"({"name":"","password":"12345678"})", "Имя базы: латиница, цифры и _"},
      {R"({"name":")" + std::string(65, 'a') + R"(","password":"12345678"})",
       "Имя базы: латиница, цифры и _"},
      {R"({"name":")" + std::string(40, 'b') + R"(","password":"12345678"})",
       "Имя пользователя БД: латиница, цифры и _, до 32 символов"},
      {R"({"name":"okname","user":"u'@'%","password":"12345678"})",
       "Имя пользователя БД: латиница, цифры и _, до 32 символов"},
      {R"({"name":"okname","user":"root","password":"12345678"})",
       "Имя пользователя БД root зарезервировано сервером"},
      {R"({"name":"okname","password":"1234567"})", "Пароль БД — минимум 8 символов"},
      {R"({"name":"okname","password":"1234\u00005678"})",
       "Пароль БД не может содержать нулевой символ"},
      {R"({"name":"okname","password":"12345678","server":"mysql84"})", "Нет сервера БД mysql84"},
      {R"({"name":"example","password":"12345678"})", "База example уже есть"},
  };
  for (const auto& c : cases) EXPECT_EQ(error("db.create", c.body), c.error) << c.body;
  // Only the start of the text is compared, so the details after it may vary.
  EXPECT_TRUE(error("db.create", R"({"name":5})").starts_with("неверный запрос"));
  EXPECT_TRUE(
      error("db.delete", R"({"name":"example","drop_user":"yes"})").starts_with("неверный запрос"));
  EXPECT_TRUE(error("db.create", "[1,2]").starts_with("неверный запрос"));
  // Comparing the whole list also shows that the refused delete left example in place.
  EXPECT_EQ(names(), before);
}

TEST_F(DatabasesAPI, ContainerServers) {
  json::object list = data("dbservers.list", "{}").as_object();
  EXPECT_EQ(list.at("docker"), true);
  EXPECT_EQ(list.at("rows").as_array().at(0).at("version"), "10.11.6-MariaDB");
  EXPECT_EQ(list.at("versions").at("mysql").as_array().size(), 4u);

  EXPECT_EQ(error("dbservers.create", R"({"type":"mysql","version":"8.1"})"),
            "Неизвестная версия mysql 8.1");
  // The name is the type plus the version without its dot, so mariadb and 11.4 give mariadb114.
  // The port is the next after the main server's 3306.
  json::value made = data("dbservers.create", R"({"type":"mariadb","version":"11.4"})");
  EXPECT_EQ(made.at("name"), "mariadb114");
  EXPECT_EQ(made.at("port"), 3307);
  EXPECT_EQ(made.at("status"), "installing");
  EXPECT_EQ(error("dbservers.create", R"({"type":"mariadb","version":"11.4"})"),
            "Сервер mariadb 11.4 уже добавлен");
  // Nothing runs in demo mode: the first start succeeds at once.
  json::value row;
  // row lives outside the lambda so that the last answer polled is still there for the checks
  // below. The new server is the last row, and an empty status means its installation is over.
  EXPECT_TRUE(zvtest::eventually([&] {
    row = data("dbservers.list", "{}").at("rows").as_array().back();
    return row.at("status") == "";
  }));
  EXPECT_EQ(row.at("status"), "");
  EXPECT_EQ(row.at("active"), true);

  EXPECT_TRUE(data("db.create", R"({"server":"mariadb114","name":"on_box","password":"12345678"})")
                  .is_object());
  json::value r;
  for (const auto& x : rows())
    if (x.at("db").at("name") == "on_box") r = x;
  EXPECT_EQ(r.at("server"), "MariaDB 11.4");
  EXPECT_EQ(r.at("port"), 3307);
  // Even with data set to true the server stays while it holds a database, so on_box has to be
  // deleted before the second attempt.
  EXPECT_EQ(error("dbservers.action", R"({"name":"mariadb114","action":"delete","data":true})"),
            "На сервере есть базы — сначала удалите их");
  // Action names are matched exactly: Delete with a capital is unknown although delete exists.
  for (const char* action : {"format", "Delete", "enable", "reload", ""})
    EXPECT_EQ(error("dbservers.action",
                    std::string(R"({"name":"mariadb114","action":")") + action + R"("})"),
              "Неизвестное действие")
        << action;
  EXPECT_EQ(error("dbservers.action", R"({"name":"nope","action":"start"})"), "Сервер не найден");
  EXPECT_TRUE(data("dbservers.action", R"({"name":"mariadb114","action":"restart"})").is_null());
  EXPECT_TRUE(data("db.delete", R"({"name":"on_box","drop_user":true})").is_null());
  EXPECT_TRUE(
      data("dbservers.action", R"({"name":"mariadb114","action":"delete","data":true})").is_null());
  EXPECT_EQ(data("dbservers.list", "{}").at("rows").as_array().size(), 1u);
  // phpMyAdmin: the demo has PHP and needs no setting filled in; it downloads nothing, so the
  // step ends without an installation to report.
  EXPECT_EQ(error("pma.install", "{}"), "");
}

TEST_F(DatabasesAPI, PhpMyAdminSignOn) {
  zvtest::Reply anon = panel->request("GET", "/phpmyadmin/");
  EXPECT_EQ(anon.status, 302);
  EXPECT_EQ(anon.header("location"), "/#/login");

  const std::string c = "Cookie: " + cookie;
  zvtest::Reply post = panel->request("POST", "/phpmyadmin/", "", {c});
  EXPECT_EQ(post.status, 405);
  zvtest::Reply go = panel->request("GET", "/phpmyadmin/", "", {c});
  EXPECT_EQ(go.status, 302);
  std::string link = go.header("location");
  // "/phpmyadmin/" takes 12 characters, the link's own part 64 and the closing slash one, 77 in
  // all. The slash lets the requests below append index.php directly.
  ASSERT_EQ(link.size(), 12u + 64 + 1) << link;
  EXPECT_EQ(go.header("cache-control"), "no-store");

  // Another login does not get through this link.
  const std::string other = "Cookie: " + panel->login();
  zvtest::Reply foreign = panel->request("GET", link + "index.php", "", {other});
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.body,
            "Ссылка недействительна или истекла. Откройте phpMyAdmin из панели ещё раз.\n");
  // Nothing listens on the internal port here.
  zvtest::Reply down = panel->request("GET", link + "index.php", "", {c});
  EXPECT_EQ(down.status, 502);
  EXPECT_NE(down.body.find("phpMyAdmin не установлен или не запущен"), std::string::npos);
  // Two steps up from the link would lead to /api/me; the path is refused with 400 instead of
  // being resolved.
  EXPECT_EQ(panel->request("GET", link + "../../api/me", "", {c}).status, 400);
}
