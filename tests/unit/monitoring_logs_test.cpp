#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/globals.h"
#include "core/locks.h"
#include "core/state.h"
#include "monitoring/logs.h"
#include "support/scratch.h"

using namespace zv;
namespace fs = std::filesystem;

namespace {

class SiteLogs : public zv::testing::ScratchRoot {
 protected:
  SiteLogs() : ScratchRoot("logs") {}
  std::string exampleHome, shopHome, exampleLogs, shopLogs, access, shopError;

  void SetUp() override {
    ScratchRoot::SetUp();
    // The homes are only names here: the logs are read from root's folder per user.
    exampleHome = "/var/www/example";
    shopHome = "/var/www/shop";
    exampleLogs = "/var/log/zenivolta/sites/example";
    shopLogs = "/var/log/zenivolta/sites/shop";
    fs::create_directories(real(exampleLogs));
    fs::create_directories(real(shopLogs));
    access = exampleLogs + "/example.com.access.log";
    shopError = shopLogs + "/shop.example.com.error.log";
    std::ofstream f(real(access));
    for (int i = 1; i <= 10; i++) f << "line " << i << "\n";
    f << "PHP Ошибка: деление на ноль\n";
    std::ofstream(real(shopError)) << "shop error\n";
    std::scoped_lock lk(stateMu);
    state.Users = {SiteUser{.Name = "example", .Home = exampleHome},
                   SiteUser{.Name = "shop", .Home = shopHome}};
    state.Sites = {Site{.Domain = "example.com", .User = "example"},
                   Site{.Domain = "ghost.example", .User = "nobody"},
                   Site{.Domain = "shop.example.com", .User = "shop"}};
  }
  std::string real(const std::string& systemPath) const { return at(systemPath).string(); }

  std::vector<std::string> read(const std::string& path, int64_t lines = 300,
                                const std::string& q = "") {
    auto r = readSiteLog(path, lines, q);
    EXPECT_TRUE(r.has_value()) << path << ": " << (r ? "" : r.error().text);
    return r ? *r : std::vector<std::string>{};
  }
  void refused(const std::string& path) {
    auto r = readSiteLog(path, 300, "");
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().text, "Нет такого журнала") << path;
    EXPECT_TRUE(r.error().isUser());
  }
};

}  // namespace

TEST_F(SiteLogs, ListedInSiteOrderForKnownOwners) {
  std::vector<SiteLog> logs;
  {
    std::scoped_lock lk(stateMu);
    logs = siteLogsLocked();
  }
  ASSERT_EQ(logs.size(), 6u);
  const char* kinds[] = {"access", "error", "php"};
  for (size_t i = 0; i < 6; i++) {
    const std::string site = i < 3 ? "example.com" : "shop.example.com";
    const std::string folder = i < 3 ? exampleLogs : shopLogs;
    EXPECT_EQ(logs[i].site, site);
    EXPECT_EQ(logs[i].kind, kinds[i % 3]);
    EXPECT_EQ(logs[i].path, folder + "/" + site + "." + kinds[i % 3] + ".log");
  }
}

TEST_F(SiteLogs, NewestFirstWithLimitAndSearch) {
  auto all = read(access);
  ASSERT_EQ(all.size(), 11u);
  EXPECT_EQ(all[0], "PHP Ошибка: деление на ноль");
  EXPECT_EQ(all[10], "line 1");
  EXPECT_EQ(read(access, 2), (std::vector<std::string>{"PHP Ошибка: деление на ноль", "line 10"}));
  for (int64_t bad : {0, -5, 5001}) EXPECT_EQ(read(access, bad).size(), 11u) << bad;
  EXPECT_EQ(read(access, 300, "ОШИБКА"), (std::vector<std::string>{"PHP Ошибка: деление на ноль"}));
  EXPECT_EQ(read(access, 2, "LINE 1"), (std::vector<std::string>{"line 10", "line 1"}));
  EXPECT_TRUE(read(access, 300, "nothing like this").empty());
  // A listed log that does not exist yet reads as empty.
  EXPECT_TRUE(read(exampleLogs + "/example.com.php.log").empty());
}

TEST_F(SiteLogs, AnythingUnlistedIsRefused) {
  for (const std::string& p : {
           std::string("/etc/passwd"),
           exampleLogs + "/../example/example.com.access.log",
           exampleLogs + "//example.com.access.log",
           exampleLogs + "/example.com.other.log",
           // the old place in the home, now only the user's own link to the folder
           exampleHome + "/data/logs/example.com.access.log",
           access + " ",
           std::string(""),
           // ghost.example's owner is unknown, so it has no logs to read
           exampleLogs + "/ghost.example.access.log",
           // another site's name under this owner's folder
           exampleLogs + "/shop.example.com.error.log",
       })
    refused(p);
}

// Only root can put anything into these folders; a link or special file found there all the
// same is refused rather than followed or opened.
TEST_F(SiteLogs, LinksAndSpecialFilesAreRefused) {
  // The log itself replaced by a link to another site's log.
  fs::remove(real(shopError));
  fs::create_symlink(real(access), real(shopError));
  refused(shopError);

  // The logs folder replaced by a link to a folder holding a file of the right name.
  fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "shop.example.com.error.log") << "secret\n";
  fs::remove_all(real(shopLogs));
  fs::create_directory_symlink(elsewhere, real(shopLogs));
  refused(shopError);

  // Something that is not a file (a FIFO would block the reader).
  const std::string php = exampleLogs + "/example.com.php.log";
  ASSERT_EQ(mkfifo(real(php).c_str(), 0644), 0);
  refused(php);
}

TEST(LowerText, LatinAndCyrillic) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"ABC xyz", "abc xyz"},
      {"ОШИБКА Ёж", "ошибка ёж"},
      {"Сайт: УДАЛЕНИЕ", "сайт: удаление"},
      {"ÄÖÜ ß", "äöü ß"},
      {"日本", "日本"},
      {"\xD0", "\xD0"},  // a cut character stays as it is
  };
  for (const auto& c : cases) EXPECT_EQ(lowerText(c.in), c.out) << c.in;
}
