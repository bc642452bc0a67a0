/*
 * Checks the input rules for FTP accounts and cron jobs, and the text rendered from them for cron
 * and Pure-FTPd. The model tests cover single values: names, home folders, passwords, schedules
 * and commands. The render tests compare whole crontabs or look for lines in an edited
 * configuration, all as strings in memory.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ftpcron/model.h"
#include "ftpcron/render.h"

using namespace zv;

namespace {
// Gives "" on success, so a test that expects a message also fails when the value is accepted.
template <class T>
std::string cronErrOf(const Result<T>& r) {
  return r ? "" : r.error().text;
}
}  // namespace

TEST(FTPModel, Names) {
  for (const std::string& ok : std::vector<std::string>{"ab", "a1", "shop_ftp", "user@example.com",
                                                        "x.y-z", std::string(64, 'a')})
    EXPECT_TRUE(validFTPName(ok)) << ok;
  // Together with the accepted names this fixes the length at 2 to 64 characters and rules out
  // punctuation at the start. The NUL case needs its explicit length, or it would be the valid
  // name "ab".
  for (const std::string& bad :
       std::vector<std::string>{"a", std::string(65, 'a'), "_ab", ".ab", "@ab", "-ab", "a b", "a:b",
                                "a\nb", "a/b", "юзер", std::string("ab\0", 3)})
    EXPECT_FALSE(validFTPName(bad)) << bad;
}

TEST(FTPModel, Homes) {
  const std::string h = "/var/www/shop";
  struct Case {
    std::string in, want, err;
  };
  const std::string outside = "Домашняя папка должна быть внутри /var/www/shop";
  const std::string chars = "Домашняя папка не может содержать «:» и переводы строк";
  // Relative folders are resolved against the home, and an empty one means the home itself.
  // "data/../../other" goes into data, back to shop, up to /var/www and ends in /var/www/other,
  // which is outside. /var/www/shopper shares the prefix as text but is another folder.
  const std::vector<Case> cases = {
      {"", h, ""},
      {"data/www", h + "/data/www", ""},
      {"/var/www/shop", h, ""},
      {"/var/www/shop/data/", h + "/data", ""},
      {"../other", "", outside},
      {"data/../../other", "", outside},
      {"/var/www/shopper", "", outside},
      {"/etc", "", outside},
      {std::string("data\0x", 6), "", outside},
      {"a:b", "", chars},
      {"a\nb", "", chars},
  };
  for (const auto& c : cases) {
    auto r = resolveFTPHome(h, c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << cronErrOf(r);
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_EQ(cronErrOf(r), c.err) << c.in;
    }
  }
}

TEST(FTPModel, Passwords) {
  // An empty password asks for a generated one of 14 characters.
  auto gen = ftpPassword("");
  ASSERT_TRUE(gen);
  EXPECT_EQ(gen->size(), 14u);
  // Eight characters is the shortest accepted length; seven is refused just below.
  EXPECT_EQ(*ftpPassword("12345678"), "12345678");
  EXPECT_EQ(cronErrOf(ftpPassword("1234567")), "Пароль — минимум 8 символов");
  EXPECT_EQ(cronErrOf(ftpPassword("12345678\nnext")), "Пароль не может содержать перевод строки");
}

TEST(CronModel, Schedules) {
  for (const std::string& ok :
       std::vector<std::string>{"* * * * *", "*/5 * * * *", "0 3 * * 1-5", "0 4 1,15 jan mon",
                                "@reboot", "@daily", "  @hourly  "})
    EXPECT_TRUE(validSchedule(ok)) << ok;
  // Bad schedules are normalized first, to show that tidying the blanks does not make them valid.
  // The two-line case collapses to ten fields on one line and fails, so a line break cannot add a
  // second crontab entry.
  for (const std::string& bad : std::vector<std::string>{
           "", "* * * *", "* * * * * *", "@REBOOT", "@ daily", "@every", "@reboot x",
           "* * * * * echo", "0 3 * * $(id)", "0;3 * * * *", "* * * * *\n* * * * *"})
    EXPECT_FALSE(validSchedule(normalizeSchedule(bad))) << bad;
  // Any run of blanks, tabs and line breaks becomes one space, and the ends are trimmed.
  EXPECT_EQ(normalizeSchedule(" 0\t3  *\r\n* *  "), "0 3 * * *");
}

TEST(CronModel, Commands) {
  // The percent sign stays unescaped here; escaping happens only when the crontab is rendered.
  EXPECT_EQ(*checkCommand("  date +%F > /tmp/x  "), "date +%F > /tmp/x");
  for (const std::string& bad :
       std::vector<std::string>{"", "   ", "echo a\necho b", "echo a\rb", std::string("a\0b", 3)})
    EXPECT_EQ(cronErrOf(checkCommand(bad)), "Команда — одна строка") << bad;
}

TEST(CronRender, WholeCrontab) {
  // One job belongs to root and must not appear in shop's crontab. The disabled job has no
  // comment, so no "#" line may be written for it.
  std::vector<CronJob> jobs = {
      {.ID = "a",
       .User = "shop",
       .Schedule = "*/5 * * * *",
       .Command = "date +%F > /tmp/d",
       .Comment = "две\nстроки",
       .Enabled = true},
      {.ID = "b", .User = "root", .Schedule = "@daily", .Command = "other", .Enabled = true},
      {.ID = "c",
       .User = "shop",
       .Schedule = "0 3 * * *",
       .Command = "php cron.php",
       .Enabled = false},
  };
  // Cron turns a bare "%" in a command into a line break, hence "\%F". A disabled job stays in the
  // file behind "#off#", where cron reads it as a comment.
  EXPECT_EQ(renderCrontab("shop", jobs),
            "# ZENIVOLTA: crontab управляется панелью, правки вручную будут перезаписаны\n"
            "SHELL=/bin/bash\n"
            "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"
            "# две строки\n"
            "*/5 * * * * date +\\%F > /tmp/d\n"
            "#off# 0 3 * * * php cron.php\n");
}

// Whatever a comment holds, it stays one comment line: no job of its own, and no NUL or other
// control byte in the file cron reads.
TEST(CronRender, CommentControlBytesBecomeBlanks) {
  // The length of 15 keeps the bytes after the NUL in the comment.
  std::vector<CronJob> jobs = {{.ID = "a",
                                .User = "shop",
                                .Schedule = "@daily",
                                .Command = "true",
                                .Comment = std::string("a\0b\vc\fd\x1b\x7f\re\nf\tg", 15),
                                .Enabled = true}};
  std::string tab = renderCrontab("shop", jobs);
  // Each control byte becomes one blank without merging: ESC, DEL and CR between "d" and "e" give
  // three. The line breaks around the match show that the comment fills exactly one line, with the
  // job right after it.
  EXPECT_NE(tab.find("\n# a b c d   e f g\n@daily true\n"), std::string::npos) << tab;
  EXPECT_EQ(tab.find('\0'), std::string::npos);
}

TEST(FTPRender, RHELConfigurationIsEditedOnce) {
  // Covers an active setting, a commented one followed by an active duplicate, an indented comment
  // with two hash signs, and blank lines at the end.
  const std::string current =
      "# comment\n"
      "ChrootEveryone              no\n"
      "# TLS                      2\n"
      "TLS 0\n"
      "  ##  NoAnonymous   no\n"
      "Umask 133:022\n\n\n";
  // The first line naming a setting is rewritten in place, even if commented out: "# TLS 2"
  // becomes "TLS    1". CertFile is not in the input, so it has to be added.
  const std::string once = editPureConf(current);
  EXPECT_NE(once.find("ChrootEveryone    yes\n"), std::string::npos) << once;
  EXPECT_NE(once.find("TLS    1\nTLS 0\n"), std::string::npos) << once;  // later lines stay
  EXPECT_NE(once.find("NoAnonymous    yes\n"), std::string::npos) << once;
  EXPECT_NE(once.find("Umask 133:022\n"), std::string::npos) << once;
  EXPECT_NE(once.find("CertFile    /etc/pki/pure-ftpd/pure-ftpd.pem"), std::string::npos);
  // The blank lines at the end are dropped along with the last line break.
  EXPECT_NE(once.back(), '\n');
  // Editing the result again must change nothing, or repeated runs would keep altering the file.
  EXPECT_EQ(editPureConf(once), once);
  EXPECT_EQ(pureSettings(false).size(), 8u);
  EXPECT_EQ(pureSettings(true).size(), 10u);
}
