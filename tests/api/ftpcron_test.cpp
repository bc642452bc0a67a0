// FTP accounts and cron jobs over HTTP against the built panel in demo mode.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "support/demo_panel.h"

namespace {

namespace json = boost::json;

class FTPCronAPI : public zvtest::DemoSuite<FTPCronAPI> {
 protected:
  // Asks the panel again on each call, so the rows show the state after the latest change.
  json::array ftpRows() { return demo->data("ftp.list", "{}").at("rows").as_array(); }
};

}  // namespace

TEST_F(FTPCronAPI, FTPAccounts) {
  auto list = demo->data("ftp.list", "{}").as_object();
  EXPECT_EQ(list.at("active"), true);
  // Asserts the size because the next line indexes the first row.
  ASSERT_EQ(list.at("rows").as_array().size(), 1u);
  EXPECT_EQ(list.at("rows").as_array()[0].at("name"), "shop_ftp");

  struct Case {
    std::string body, err;
  };
  // Each body breaks one rule, and the order of the rows does not matter. A leading dash could
  // pass for an option and a colon separates fields in passwd-style files. "../example" resolves
  // to /var/www/example, a neighbour of the owner's folder.
  const std::vector<Case> refused = {
      {R"({"name":"a","owner":"shop"})", "Имя FTP-пользователя: латиница, цифры, _ . @ -"},
      {R"({"name":"-rf","owner":"shop"})", "Имя FTP-пользователя: латиница, цифры, _ . @ -"},
      {R"({"name":"ab:c","owner":"shop"})", "Имя FTP-пользователя: латиница, цифры, _ . @ -"},
      {R"({"name":"newone","owner":"root"})", "Выберите владельца"},
      {R"({"name":"shop_ftp","owner":"shop"})", "Пользователь shop_ftp уже есть"},
      {R"({"name":"newone","owner":"shop","home":"../example"})",
       "Домашняя папка должна быть внутри /var/www/shop"},
      {R"({"name":"newone","owner":"shop","home":"/etc"})",
       "Домашняя папка должна быть внутри /var/www/shop"},
      {R"({"name":"newone","owner":"shop","home":"a:b"})",
       "Домашняя папка не может содержать «:» и переводы строк"},
      {R"({"name":"newone","owner":"shop","password":"short"})", "Пароль — минимум 8 символов"},
  };
  for (const auto& c : refused) EXPECT_EQ(demo->error("ftp.create", c.body), c.err) << c.body;
  // None of the refused calls may have left an account behind.
  EXPECT_EQ(ftpRows().size(), 1u);

  // The name uses the dot, the at sign and the dash that the rule allows. The home is relative, so
  // it is joined to the owner's folder and loses its trailing slash.
  auto made = demo->data("ftp.create", R"({"name":"a.b@c-d","owner":"shop","home":"data/www/"})");
  // No password was sent, so the panel makes one of 14 characters and returns it.
  EXPECT_EQ(made.at("password").as_string().size(), 14u);
  auto rows = ftpRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("name"), "a.b@c-d");  // sorted by name
  EXPECT_EQ(rows[0].at("home"), "/var/www/shop/data/www");
  EXPECT_EQ(rows[0].at("owner"), "shop");
  // The password never reaches a command line (nor the demo log of command lines).
  EXPECT_EQ(panel->log().find(std::string(made.at("password").as_string())), std::string::npos);

  // A password chosen by the caller is accepted and returned unchanged.
  EXPECT_EQ(
      demo->data("ftp.password", R"({"name":"a.b@c-d","password":"longenough"})").at("password"),
      "longenough");
  EXPECT_EQ(demo->error("ftp.password", R"({"name":"nobody_here","password":"longenough"})"),
            "FTP-пользователь nobody_here не найден");
  EXPECT_EQ(demo->error("ftp.password", R"({"name":"-x","password":"longenough"})"),
            "Неверное имя");
  // Delete checks the form of the name before anything else, so a path in its place is refused.
  EXPECT_EQ(demo->error("ftp.delete", R"({"name":"../x"})"), "Неверное имя");
  demo->data("ftp.delete", R"({"name":"a.b@c-d"})");
  // Deleting an unknown but well-formed name leaves the list alone, unlike a password change,
  // which reports it as not found.
  demo->data("ftp.delete", R"({"name":"never-existed"})");
  EXPECT_EQ(ftpRows().size(), 1u);
}

TEST_F(FTPCronAPI, CronJobs) {
  auto list = demo->data("cron.list", "{}").as_object();
  // The array compares in order, with root ahead of the site users.
  EXPECT_EQ(list.at("users"), (json::array{"root", "example", "shop"}));
  ASSERT_EQ(list.at("rows").as_array().size(), 2u);
  EXPECT_EQ(list.at("rows").as_array()[1].at("enabled"), false);

  const std::string sched =
      "Расписание: 5 полей (минута час день месяц день_недели) или @daily и т. п.";
  struct Case {
    std::string body, err;
  };
  // The \n in these raw literals is decoded by the JSON parser, so the panel gets a real line
  // break; written to a crontab it would start a second job. The other rows have six fields, a
  // shortcut in capitals, a blank command, and a user outside the list above.
  const std::vector<Case> refused = {
      {R"({"user":"root","schedule":"* * * * * *","command":"x"})", sched},
      {R"({"user":"root","schedule":"@REBOOT","command":"x"})", sched},
      {R"({"user":"root","schedule":"* * * *\n* echo","command":"x"})", sched},
      {R"({"user":"root","schedule":"* * * * *","command":"echo a\n* * * * * evil"})",
       "Команда — одна строка"},
      {R"({"user":"root","schedule":"* * * * *","command":"   "})", "Команда — одна строка"},
      {R"({"user":"www-data","schedule":"* * * * *","command":"id"})", "Неизвестный пользователь"},
  };
  for (const auto& c : refused) EXPECT_EQ(demo->error("cron.save", c.body), c.err) << c.body;
  // Still the two jobs from the start, so no refused save was stored.
  EXPECT_EQ(demo->data("cron.list", "{}").at("rows").as_array().size(), 2u);

  // The id matches no job, so this makes a new one. The padded schedule, the padded command and
  // the mail field show what is tidied and what is ignored.
  auto job =
      demo->data(
              "cron.save",
              R"({"id":"nope","user":"shop","schedule":" */10   *\t* * * ","command":" date +%F ",)"
              R"("comment":"две\nстроки","enabled":true,"mail":"x@y"})")
          .as_object();
  const std::string id(job.at("id").as_string());
  // The panel picks the id itself and does not take over the caller's.
  EXPECT_EQ(id.size(), 12u);
  EXPECT_NE(id, "nope");
  // Runs of spaces and tabs become one space and the ends are trimmed.
  EXPECT_EQ(job.at("schedule"), "*/10 * * * *");
  EXPECT_EQ(job.at("command"), "date +%F");
  EXPECT_EQ(job.at("mail"), "");  // never set by the actions
  // Saving with a known id changes that job in place, even when its user changes: the id stays and
  // the list grows from 2 to 3, not 4.
  auto moved =
      demo->data("cron.save",
                 R"({"id":")" + id + R"(","user":"example","schedule":"@daily","command":"true"})")
          .as_object();
  EXPECT_EQ(std::string(moved.at("id").as_string()), id);
  EXPECT_EQ(moved.at("user"), "example");
  EXPECT_EQ(demo->data("cron.list", "{}").at("rows").as_array().size(), 3u);
  // Both crontabs were rewritten: the new user's with the job, the old one's removed.
  auto log = panel->log();
  // The dash makes crontab read the new table from standard input, while -r removes the table of a
  // user.
  EXPECT_NE(log.find("[demo] crontab -u example -"), std::string::npos);
  EXPECT_NE(log.find("[demo] crontab -u shop -r"), std::string::npos);

  auto ran = demo->data("cron.run", R"({"id":"a2"})").as_object();
  // Nothing runs in demo mode: the output is the line saying what would have run.
  EXPECT_TRUE(ran.at("output").as_string().starts_with("[demo] runuser -u "));
  EXPECT_FALSE(ran.contains("error"));
  // Unlike save, which makes a new job for an unknown id, run and delete refuse it.
  EXPECT_EQ(demo->error("cron.run", R"({"id":"zzz"})"), "Задание не найдено");
  EXPECT_EQ(demo->error("cron.delete", R"({"id":"zzz"})"), "Задание не найдено");
  // Removes the job made above, which brings the list back to its first two.
  demo->data("cron.delete", R"({"id":")" + id + R"("})");
  EXPECT_EQ(demo->data("cron.list", "{}").at("rows").as_array().size(), 2u);
}
