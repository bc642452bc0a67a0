// The php.* actions called through the action table, with commands recorded.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>

#include "api/api.h"
#include "core/files.h"
#include "core/journal.h"
#include "php/php.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/site.h"
#include "unit/php_fixture.h"

namespace zv {
namespace {

using testing::eventually;
using testing::PHPFixture;
using testing::SiteBuilder;
using Strings = std::vector<std::string>;

// The handler is taken from the action table and called with a request built by hand, so each test
// sees the handler's own Result: a JSON value or an error text. What a handler does to the machine
// is read from the recorded commands, the scratch files and the shared state.
class PHPActions : public PHPFixture {
 protected:
  static void SetUpTestSuite() {
    // The table is global and outlives the suite, so a second set-up in the same process must not
    // register the actions again.
    if (!apiTable.count("php.list")) registerPHP();
  }

  Result<json::value> call(const std::string& action, const std::string& body) {
    Req r;
    // The background installation has to carry this user and address into its journal entry, where
    // a test looks for them.
    r.S.User = "admin";
    r.S.IP = "192.0.2.7";
    r.action = action;
    r.body = body;
    // at() throws for an unregistered action, so a mistyped name fails the test instead of adding
    // an empty entry.
    return apiTable.at(action).fn(r);
  }

  // Success gives an empty string, so comparing with an expected message also fails when the call
  // was wrongly accepted.
  std::string errorOf(const std::string& action, const std::string& body) {
    auto res = call(action, body);
    return res ? "" : res.error().text;
  }

  // Asks php.list afresh on every call, so the row shows the state at that moment. It is returned
  // as a copy because the result it comes from ends with this function. An absent version is
  // recorded as a failure and gives an empty object.
  json::object row(const std::string& version) {
    auto res = call("php.list", "{}");
    EXPECT_TRUE(res);
    for (const auto& r : res->as_array())
      if (r.as_object().at("version").as_string() == version) return r.as_object();
    ADD_FAILURE() << "no row " << version;
    return {};
  }

  // Waits for the background installation of a version to leave "running".
  std::string jobAfterInstall(const std::string& version) {
    // The outcome of the wait itself is ignored. The value of the last poll is returned, so a job
    // still running shows up as a mismatch in the caller's comparison.
    std::string job;
    (void)eventually([&] {
      job = std::string(row(version).at("job").as_string());
      return job != "running";
    });
    return job;
  }

  // The journal entry is the installation task's last step.
  std::vector<OpEntry> installEnds(size_t n) {
    // Returns whatever the last poll found, which may be fewer than n entries, so callers must
    // assert the size before indexing.
    std::vector<OpEntry> ops;
    (void)eventually([&] {
      ops = tailJSONL<OpEntry>("ops.jsonl", 10, [](const OpEntry& e) {
        return e.Action == "Установка PHP (завершение)";
      });
      return ops.size() >= n;
    });
    return ops;
  }

  void addSite(const std::string& domain, const std::string& php) {
    SiteBuilder(domain).php(php).add();
  }
};

TEST_F(PHPActions, ListRowsNewestFirst) {
  fakeInstalled("/etc/php/8.1/fpm/pool.d", "/usr/sbin/php-fpm8.1");
  fakeInstalled("/etc/php/8.2/fpm/pool.d", "/usr/sbin/php-fpm8.2");
  addSite("a.example.com", "8.1");
  addSite("b.example.com", "8.1");
  addSite("c.example.com", "7.4");  // counted whatever the site's state
  {
    std::scoped_lock lk(stateMu);
    // With a default that is not installed, the newest installed version takes its place: 8.2 is
    // marked as default below and 8.1 is not.
    state.Settings.DefaultPHP = "7.3";  // since removed
  }
  auto res = call("php.list", "");
  ASSERT_TRUE(res);
  const auto& rows = res->as_array();
  // Every known version has a row, installed or not: 5.6, then 7.0 to 7.4 and 8.0 to 8.5, make
  // twelve.
  ASSERT_EQ(rows.size(), 12u);
  EXPECT_EQ(rows.front().as_object().at("version"), "8.5");
  EXPECT_EQ(rows.back().as_object().at("version"), "5.6");

  auto r81 = row("8.1"), r82 = row("8.2"), r74 = row("7.4");
  EXPECT_EQ(r81.at("installed"), true);
  EXPECT_EQ(r81.at("default"), false);
  EXPECT_EQ(r81.at("sites"), 2);
  EXPECT_EQ(r81.at("job"), "");
  EXPECT_TRUE(r81.contains("active"));
  EXPECT_EQ(r82.at("default"), true);
  EXPECT_EQ(r74.at("installed"), false);
  EXPECT_EQ(r74.at("sites"), 1);
  // The key is left out for a version that is not installed, rather than set to false.
  EXPECT_FALSE(r74.contains("active"));
}

TEST_F(PHPActions, InstallInBackgroundOnceAtATime) {
  // With the source list present the repository set-up is skipped, so the first apt-get call is
  // the package installation itself.
  writeFixture("/etc/apt/sources.list.d/php-sury.list", "deb x y main\n");
  std::mutex m;
  std::condition_variable cv;
  bool release = false, fail = true;
  // Runs on the installation's thread and holds apt-get there until the test releases it, which
  // makes the "running" state observable without a race. The mutex guards both flags, since the
  // test thread changes them.
  answer = [&](const Cmd& c) {
    if (c.program != "apt-get") return RunResult{};
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return release; });
    return fail ? failed("apt-get", "E: Unable to locate package php8.4-fpm") : RunResult{};
  };

  EXPECT_EQ(errorOf("php.install", R"({"version":"9.0"})"), "Неизвестная версия PHP");
  EXPECT_EQ(errorOf("php.install", R"({"version":"8.4 && reboot"})"), "Неизвестная версия PHP");
  auto res = call("php.install", R"({"version":"8.4"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(*res, "started");
  EXPECT_EQ(row("8.4").at("job"), "running");
  EXPECT_EQ(errorOf("php.install", R"({"version":"8.4"})"), "Установка уже идёт");
  {
    std::scoped_lock lk(m);
    // Stays true from here on, so the second installation below passes the wait at once.
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(jobAfterInstall("8.4"), "error");
  {
    std::scoped_lock lk(stateMu);
    ASSERT_FALSE(state.Notices.empty());
    const Notice& n = state.Notices.back();
    EXPECT_EQ(n.Level, NoticeLevel::error);
    EXPECT_EQ(n.Key, "phpinst8.4");
    // The notice carries only the short status line. The program's own output goes into the
    // journal entry, checked further down.
    EXPECT_EQ(n.Text, "PHP 8.4 не установлен: apt-get: exit status 100");
  }
  auto ops = installEnds(1);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].Action, "Установка PHP (завершение)");
  EXPECT_EQ(ops[0].Object, "8.4");
  EXPECT_EQ(ops[0].User, "admin");
  EXPECT_EQ(ops[0].IP, "192.0.2.7");
  EXPECT_EQ(ops[0].Status, OpStatus::error);
  EXPECT_NE(ops[0].Error.find("Unable to locate package"), std::string::npos);

  // after a failure the same request is accepted again
  {
    std::scoped_lock lk(m);
    fail = false;
  }
  ASSERT_TRUE(call("php.install", R"({"version":"8.4"})"));
  // A finished job leaves an empty string, the same as a version never installed from the panel.
  EXPECT_EQ(jobAfterInstall("8.4"), "");
  {
    std::scoped_lock lk(stateMu);
    EXPECT_EQ(state.Notices.back().Text, "PHP 8.4 установлен");
    EXPECT_EQ(state.Notices.back().Level, NoticeLevel::info);
  }
  ops = installEnds(2);
  ASSERT_EQ(ops.size(), 2u);
  // Entries come newest first, so index 0 is the second, successful run.
  EXPECT_EQ(ops[0].Status, OpStatus::ok);
}

TEST_F(PHPActions, RemoveRefusesAVersionInUse) {
  addSite("static.example.com", "");
  addSite("shop.example.com", "8.2");
  addSite("blog.example.com", "8.2");
  // The site named is the first one found on that version: the site without PHP is passed over,
  // and shop was added before blog.
  EXPECT_EQ(errorOf("php.remove", R"({"version":"8.2"})"),
            "PHP 8.2 используется сайтом shop.example.com");
  EXPECT_EQ(errorOf("php.remove", R"({"version":"9.9"})"), "Неизвестная версия PHP");
  EXPECT_EQ(lines(), Strings{});

  // 8.1 was never made to look installed, yet the packages are purged: removal asks only that the
  // version is known and unused.
  ASSERT_TRUE(call("php.remove", R"({"version":"8.1"})"));
  osInfo.Family = OSFamily::rhel;
  ASSERT_TRUE(call("php.remove", R"({"version":"8.1"})"));
  auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(
      got[0].starts_with("apt-get -o DPkg::Lock::Timeout=300 purge -y php8.1-fpm php8.1-cli "))
      << got[0];
  EXPECT_TRUE(got[1].starts_with("dnf remove -y php81-php-fpm php81-php-cli ")) << got[1];

  // A failing package manager is reported to the caller directly, as removal does not run in the
  // background.
  answer = [](const Cmd&) { return failed("apt-get", "E: Could not get lock"); };
  osInfo.Family = OSFamily::debian;
  EXPECT_TRUE(
      errorOf("php.remove", R"({"version":"8.1"})").starts_with("apt-get: exit status 100"));
}

TEST_F(PHPActions, DefaultOnlyForInstalledVersions) {
  fakeInstalled("/etc/php/8.1/fpm/pool.d", "/usr/sbin/php-fpm8.1");
  fakeInstalled("/etc/php/8.2/fpm/pool.d", "/usr/sbin/php-fpm8.2");
  EXPECT_EQ(errorOf("php.default", R"({"version":"8.3"})"), "PHP 8.3 не установлен");
  // 8.1 is chosen although 8.2 is newer, so the check below cannot pass through the fallback to
  // the newest version.
  ASSERT_TRUE(call("php.default", R"({"version":"8.1"})"));
  EXPECT_EQ(defaultPHP(), "8.1");
  State saved;
  // Read back from disk, since a change kept only in memory would be lost with the process.
  ASSERT_TRUE(decodeInto(testing_files::slurp(homeDir + "/etc/state.json"), saved));
  EXPECT_EQ(saved.Settings.DefaultPHP, "8.1");
}

TEST_F(PHPActions, RestartOnlyThePanelsVersions) {
  ASSERT_TRUE(call("php.restart", R"({"version":"8.3"})"));
  // The version becomes part of a unit name, so text with a space and a second service must be
  // refused before any command is built.
  EXPECT_EQ(errorOf("php.restart", R"({"version":"8.3-fpm nginx"})"), "Неизвестная версия PHP");
  EXPECT_EQ(errorOf("php.restart", R"({"version":""})"), "Неизвестная версия PHP");
  EXPECT_EQ(lines(), (Strings{"systemctl restart php8.3-fpm"}));
}

TEST_F(PHPActions, IniShowsValuesAndModules) {
  fakeInstalled("/etc/php/8.3/fpm/pool.d", "/usr/sbin/php-fpm8.3");
  writeFixture("/etc/php/8.3/fpm/php.ini", "memory_limit = 256M\n;date.timezone =\n");
  answer = [](const Cmd& c) {
    RunResult r;
    if (c.program == "/usr/bin/php8.3")
      r.out = "[PHP Modules]\nCore\ndate\tpdo_pgsql\n\n[Zend Modules]\nZend OPcache";
    return r;
  };
  auto res = call("php.ini", R"({"version":"8.3"})");
  ASSERT_TRUE(res) << res.error().text;
  const auto& o = res->as_object();
  EXPECT_EQ(o.at("values").at("memory_limit"), "256M");
  EXPECT_EQ(o.at("values").at("date.timezone"), "");
  // All ten keys are returned although the file sets one of them; the rest have empty values.
  EXPECT_EQ(o.at("values").as_object().size(), 10u);
  EXPECT_EQ(o.at("keys").as_array().front(), "memory_limit");
  EXPECT_EQ(o.at("keys").as_array().size(), 10u);
  // The output is split at any whitespace, so the tab separates two modules and each section
  // heading becomes two words.
  EXPECT_EQ(
      o.at("modules"),
      json::parse(
          R"(["[PHP","Modules]","Core","date","pdo_pgsql","[Zend","Modules]","Zend","OPcache"])"));
  EXPECT_EQ(o.at("ini"), "/etc/php/8.3/fpm/php.ini");
  EXPECT_EQ(o.at("extras").as_array().size(), 14u);
  EXPECT_EQ(lines(), (Strings{"/usr/bin/php8.3 -m"}));

  EXPECT_EQ(errorOf("php.ini", R"({"version":"7.0"})"), "PHP 7.0 не установлен");
}

TEST_F(PHPActions, SaveAndExtensionsCheckTheVersionFirst) {
  const std::pair<std::string, std::string> refused[] = {
      {"php.ini.save", R"({"version":"7.0","values":{"memory_limit":"1G"}})"},
      {"php.ext", R"({"version":"7.0","ext":"redis"})"},
      {"php.ext", R"({"version":"../../etc","ext":"evil","remove":true})"},
  };
  // The installed check comes before the module check, so even a path given as a version gets this
  // answer. Only the ending is compared because the message names the version.
  for (const auto& [action, body] : refused)
    EXPECT_TRUE(errorOf(action, body).ends_with("не установлен")) << body;

  fakeInstalled("/etc/php/8.3/fpm/pool.d", "/usr/sbin/php-fpm8.3");
  EXPECT_EQ(errorOf("php.ext", R"({"version":"8.3","ext":"evil"})"), "Неизвестный модуль");
  EXPECT_EQ(errorOf("php.ext", R"({"version":"8.3","ext":"redis; reboot","remove":true})"),
            "Неизвестный модуль");
  EXPECT_EQ(errorOf("php.ini.save", R"({"version":"8.3","values":{"memory_limit":"1G"}})"),
            "Не найден /etc/php/8.3/fpm/php.ini");
  EXPECT_EQ(lines(), Strings{});

  writeFixture("/etc/php/8.3/fpm/php.ini", "memory_limit = 256M\n");
  // JSON turns \n into a real line break, so max_input_vars is dropped while memory_limit from the
  // same request is still saved.
  ASSERT_TRUE(
      call("php.ini.save",
           R"({"version":"8.3","values":{"memory_limit":"1G","max_input_vars":"1\nx=1"}})"));
  EXPECT_EQ(readFile("/etc/php/8.3/fpm/php.ini"), "memory_limit = 1G\n");
  ASSERT_TRUE(call("php.ext", R"({"version":"8.3","ext":"redis"})"));
  EXPECT_EQ(lines().back(), "systemctl restart php8.3-fpm");
  // Counted from the end because the commands of the php.ini save above are still in the record.
  EXPECT_EQ(lines().at(lines().size() - 2),
            "apt-get -o DPkg::Lock::Timeout=300 install -y --no-install-recommends php8.3-redis");
}

}  // namespace
}  // namespace zv
