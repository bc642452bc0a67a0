// Site apply, creation and deletion against a scratch root, with a runner that records every
// command instead of starting it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "api/api.h"
#include "core/files.h"
#include "core/globals.h"
#include "core/journal.h"
#include "core/locks.h"
#include "core/os.h"
#include "core/run.h"
#include "core/state.h"
#include "sites/apply.h"
#include "sites/recover.h"
#include "sites/render.h"
#include "sites/sites.h"
#include "support/actions.h"
#include "support/scratch.h"
#include "support/site.h"

using namespace zv;
using zv::testing::SiteBuilder;
namespace fs = std::filesystem;

namespace {

// Checks how sites and their owners are set up, changed, removed and recovered, by comparing
// recorded command lines, files below the scratch root and the in-memory state. A test seeds
// records with addSite, sets answer to decide how each command ends, calls the code under test and
// then drains the log with take(). ensureUser, userFromDomain and applySite are called here with
// stateMu held, while createSiteJob, deleteSite, the actions and recoverSites are called without
// it. Commands have no real effect, so a file that appears was written by the code itself or by
// the test, not by a command.
class SitesFixture : public zv::testing::ScratchRoot {
 protected:
  SitesFixture() : ScratchRoot("sites") {}

  // Two versions are needed for the tests that move a pool from one to the other.
  // CreateAndEditSite relies on 8.3 being the newest, and ApplyRefusesPHPThatIsNotInstalled relies
  // on 8.4 being absent.
  void SetUp() override {
    ScratchRoot::SetUp();
    installPHP("8.2");
    installPHP("8.3");
  }

  // A pool folder and an empty php-fpm file are enough for a version to count as installed, since
  // the binary is only named in recorded commands and not started.
  void installPHP(const std::string& v) {
    fs::create_directories(dir / ("root/etc/php/" + v + "/fpm/pool.d"));
    fs::create_directories(dir / "root/usr/sbin");
    std::ofstream(dir / ("root/usr/sbin/php-fpm" + v)) << "";
  }
  // Takes the system path as the product names it. Direct std::filesystem calls on the same path
  // need at() around it to land in the scratch root.
  std::string text(const std::string& systemPath) { return readFile(systemPath); }

  // Adds the site and its owner to the state but writes no configuration; a test that needs a
  // server block or pool calls applySite itself. An empty php gives a site without PHP. The tests
  // call this before they lock stateMu.
  Site addSite(const std::string& domain, const std::string& user, const std::string& php) {
    return SiteBuilder(domain).user(user).php(php).index("index.php").maxBody(64).addWithOwner();
  }
};

// Compares whole command lines, so "nginx" would not match a recorded "nginx -t".
bool has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

TEST_F(SitesFixture, EnsureUserCommandLines) {
  // A failing "id" means the account does not exist, which sends ensureUser down the path that
  // creates it.
  answer = [](const Cmd& c) {
    return c.program == "id" ? failed("id", "no such user") : RunResult{};
  };
  std::scoped_lock lk(stateMu);
  auto u = ensureUser("shop");
  ASSERT_TRUE(u) << u.error().text;
  EXPECT_EQ(u->Home, "/var/www/shop");
  // The exact list pins the order as well as the words. The home is handed to shop before the
  // runuser lines, because those run as shop and must be able to write there, and the folders have
  // to exist before chmod names them.
  EXPECT_EQ(take(), (std::vector<std::string>{
                        "id shop",
                        "useradd -m -d /var/www/shop -s /bin/bash -U shop",
                        "chown -h shop:shop /var/www/shop",
                        "runuser -u shop -- mkdir -p -- /var/www/shop/data/www "
                        "/var/www/shop/data/tmp /var/www/shop/data/backup",
                        "runuser -u shop -- chmod 750 /var/www/shop /var/www/shop/data "
                        "/var/www/shop/data/www",
                        "runuser -u shop -- chmod 700 /var/www/shop/data/tmp "
                        "/var/www/shop/data/backup",
                        "usermod -aG shop www-data",
                    }));
  // Root made the home's entry in /var/www only; what lies below is the user's to make.
  EXPECT_TRUE(fs::is_directory(at("/var/www/shop")));
  // The mkdir was only recorded, so a data folder found here could only have been made directly by
  // the code, with the panel's own rights.
  EXPECT_FALSE(fs::exists(at("/var/www/shop/data")));
  ASSERT_EQ(state.Users.size(), 1u);

  // The record is returned as it is the second time: no command.
  ASSERT_TRUE(ensureUser("shop"));
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(state.Users.size(), 1u);
}

// With "id" answering for uid 1001 the account is taken over instead of created. The group line
// must name osInfo.WebUser, here nginx, and on the RHEL family the restorecon of the home comes
// last, after the steps that change what is in it.
TEST_F(SitesFixture, EnsureUserAdoptsSystemUserAndLabelsOnRHEL) {
  osInfo.Family = OSFamily::rhel;
  osInfo.WebUser = "nginx";
  answer = [](const Cmd& c) {
    RunResult r;
    if (c.program == "id") r.out = "uid=1001(blog) gid=1001(blog) groups=1001(blog)";
    return r;
  };
  std::scoped_lock lk(stateMu);
  ASSERT_TRUE(ensureUser("blog"));
  auto c = take();
  EXPECT_FALSE(std::any_of(c.begin(), c.end(), [](auto& l) { return l.starts_with("useradd"); }));
  EXPECT_TRUE(has(c, "usermod -aG blog nginx"));
  EXPECT_EQ(c.back(), "restorecon -R /var/www/blog");
}

TEST_F(SitesFixture, EnsureUserRefusals) {
  std::scoped_lock lk(stateMu);
  // The last name begins with a Cyrillic letter that looks like a Latin s, so it passes by eye but
  // must fail the check. The others cover upper case, a leading digit, a space, a shell separator
  // and a path.
  for (const std::string bad : {"Shop", "1shop", "sh op", "shop;id", "../x", "", "ѕhop"}) {
    auto u = ensureUser(bad);
    ASSERT_FALSE(u) << bad;
    EXPECT_EQ(u.error().text,
              "Имя пользователя: латиница в нижнем регистре, цифры и _, до 32 символов, "
              "начинается с буквы");
  }
  // The name is checked before anything is run, so a refused name does not even reach "id".
  EXPECT_TRUE(take().empty());

  // The name is valid this time and the failure comes from useradd. Its output has to reach the
  // caller's error, and no owner record may stay for an account that was not made.
  answer = [](const Cmd& c) {
    if (c.program == "id") return failed("id", "no such user");
    if (c.program == "useradd") return failed("useradd", "useradd: group shop exists");
    return RunResult{};
  };
  auto u = ensureUser("shop");
  ASSERT_FALSE(u);
  EXPECT_NE(u.error().text.find("useradd: group shop exists"), std::string::npos);
  EXPECT_TRUE(state.Users.empty());
}

// The web server's user joins the owner's group: an account of the system itself, or the web
// server's own, would hand it that account's files.
TEST_F(SitesFixture, EnsureUserRefusesSystemAccounts) {
  // idOut is what "id" prints when exists is true; with exists false the command fails and idOut
  // is not used.
  struct Case {
    std::string name, idOut;
    bool exists;
  };
  // The uids sit on both sides of the ordinary range: 0, 1 and 998 are below it and 65534 is
  // refused although it is far above. An answer without a uid is refused too, so output that
  // cannot be read does not count as an ordinary account.
  const std::vector<Case> refused = {
      {"root", "uid=0(root) gid=0(root) groups=0(root)", true},
      {"daemon", "uid=1(daemon) gid=1(daemon) groups=1(daemon)", true},
      {"shadow", "uid=998(shadow) gid=42(shadow) groups=42(shadow)", true},
      {"nobody", "uid=65534(nobody) gid=65534(nogroup) groups=65534(nogroup)", true},
      {"weird", "no uid in this answer", true},
      // The web server's own user, whatever its uid, and even when "id" does not know it.
      {"www", "uid=1500(www) gid=1500(www) groups=1500(www)", true},
      {"www", "", false},
  };
  // Makes "www" the web server's account, so the rows with that name are refused for the name: uid
  // 1500 alone would look ordinary.
  osInfo.WebUser = "www";
  std::scoped_lock lk(stateMu);
  for (const auto& c : refused) {
    answer = [&](const Cmd& cmd) {
      if (cmd.program != "id") return RunResult{};
      if (!c.exists) return failed("id", "no such user");
      RunResult r;
      r.out = c.idOut;
      return r;
    };
    auto u = ensureUser(c.name);
    ASSERT_FALSE(u) << c.name;
    EXPECT_EQ(u.error().text,
              "Пользователь " + c.name +
                  " — системная учётная запись сервера и не может быть владельцем сайта. "
                  "Укажите другое имя");
    EXPECT_TRUE(u.error().isUser());
    auto cmds = take();
    // Looking the account up is allowed, changing anything is not. An empty list passes as well,
    // since a refusal may come before "id" is asked; that is why the message checks empty() before
    // back().
    EXPECT_TRUE(std::all_of(cmds.begin(), cmds.end(),
                            [](const std::string& l) { return l.starts_with("id "); }))
        << c.name << ": " << (cmds.empty() ? "" : cmds.back());
    EXPECT_FALSE(fs::exists(at("/var/www/" + c.name))) << c.name;
  }
  EXPECT_TRUE(state.Users.empty());

  // An ordinary account is adopted as before.
  answer = [](const Cmd& c) {
    RunResult r;
    if (c.program == "id") r.out = "uid=1000(deploy) gid=1000(deploy) groups=1000(deploy)";
    return r;
  };
  // uid 1000 is accepted where 998 was refused, so the lower limit for owners lies between the
  // two.
  ASSERT_TRUE(ensureUser("deploy"));
  EXPECT_TRUE(has(take(), "usermod -aG deploy www"));
}

// A candidate name is taken if either the system or the state knows it, and a number is then
// added, starting at 2.
TEST_F(SitesFixture, UserFromDomainSkipsTakenNames) {
  answer = [](const Cmd& c) {
    // "site" and "shop" exist as system users.
    if (c.program == "id" && (c.args[0] == "site" || c.args[0] == "shop")) return RunResult{};
    if (c.program == "id") return failed("id", "no such user");
    return RunResult{};
  };
  std::scoped_lock lk(stateMu);
  state.Users.push_back(SiteUser{"site2", "/var/www/site2", Time::now()});
  // The punycode label gives no usable name, so the base is "site". "site" exists in the system
  // and "site2" in the state, which leaves "site3".
  EXPECT_EQ(userFromDomain("xn--e1afmkfd.xn--p1ai"), "site3");
  EXPECT_EQ(userFromDomain("www.shop.example.com"), "shop2");
  // An account name may not begin with a digit, so "1c" gets a "u" in front.
  EXPECT_EQ(userFromDomain("1c.example.com"), "u1c");
}

TEST_F(SitesFixture, ApplyWithoutOwnerTouchesNothing) {
  Site s = addSite("a.test", "a", "8.2");
  // Only the local copy is changed. applySite works from the site it is given, so the owner it
  // looks for is ghost, who has no record.
  s.User = "ghost";
  std::scoped_lock lk(stateMu);
  auto st = applySite(s, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "Нет пользователя ghost");
  // The owner is looked up before the first command or file, so the refusal has nothing to undo.
  EXPECT_TRUE(take().empty());
  EXPECT_FALSE(fs::exists(at(vhostPath("a.test"))));
  EXPECT_FALSE(fs::exists(at(customPath("a.test"))));
}

// The pool file decides whether PHP-FPM is restarted: the first apply writes it and restarts, the
// second finds the same content and leaves the service running.
TEST_F(SitesFixture, ApplyPHPSiteWritesPoolOnlyWhenChanged) {
  Site s = addSite("my-shop.test", "shop", "8.2");
  std::scoped_lock lk(stateMu);
  // The second argument is the PHP version the site used before this change; empty means there is
  // no old pool to remove.
  ASSERT_TRUE(applySite(s, ""));
  auto c = take();
  EXPECT_TRUE(has(c, "systemctl restart php8.2-fpm"));
  EXPECT_EQ(c[c.size() - 2], "nginx -t");
  EXPECT_EQ(c.back(), "systemctl reload nginx");
  // The socket keeps the domain as it is, while the pool's name and file turn the dash and the dot
  // into underscores: my-shop.test gives zeni_my_shop_test. The server block and the pool have to
  // agree on the socket path.
  EXPECT_NE(text(vhostPath("my-shop.test"))
                .find("fastcgi_pass unix:/run/zenivolta-php/my-shop.test.sock;"),
            std::string::npos);
  EXPECT_NE(text("/etc/php/8.2/fpm/pool.d/zeni_my_shop_test.conf").find("[zeni_my_shop_test]"),
            std::string::npos);
  EXPECT_EQ(text(customPath("my-shop.test")),
            "# Свои правила nginx для my-shop.test (подключаются внутрь server {})\n");
  EXPECT_EQ(fs::status(at(vhostPath("my-shop.test"))).permissions() & fs::perms::all,
            fs::perms(0644));
  EXPECT_TRUE(fs::is_directory(at("/run/zenivolta-php")));

  // Unchanged pool: no restart; the user's custom rules are left alone.
  ASSERT_TRUE(writeFile(customPath("my-shop.test"), "location = /x { return 204; }\n", 0644));
  ASSERT_TRUE(applySite(s, "8.2"));
  c = take();
  EXPECT_FALSE(has(c, "systemctl restart php8.2-fpm"));
  EXPECT_EQ(text(customPath("my-shop.test")), "location = /x { return 204; }\n");
}

TEST_F(SitesFixture, ApplyMovesPoolBetweenVersionsAndOutOfPHP) {
  Site s = addSite("b.test", "b", "8.2");
  std::scoped_lock lk(stateMu);
  ASSERT_TRUE(applySite(s, ""));
  take();
  s.PHP = "8.3";
  ASSERT_TRUE(applySite(s, "8.2"));
  auto c = take();
  EXPECT_FALSE(fs::exists(at("/etc/php/8.2/fpm/pool.d/zeni_b_test.conf")));
  EXPECT_TRUE(fs::exists(at("/etc/php/8.3/fpm/pool.d/zeni_b_test.conf")));
  auto r82 = std::find(c.begin(), c.end(), "systemctl restart php8.2-fpm");
  auto r83 = std::find(c.begin(), c.end(), "systemctl restart php8.3-fpm");
  // Both positions must be real before they are compared; otherwise a missing 8.3 restart would
  // sit at end() and still satisfy the order check.
  ASSERT_NE(r82, c.end());
  ASSERT_NE(r83, c.end());
  EXPECT_LT(r82, r83);
  // The new pool is tested before any service is touched; the old version restarts without
  // its pool before the new one starts on the shared socket path.
  // First the logs' folder, the new version's PHP log and the user's link (tested elsewhere).
  ASSERT_GE(c.size(), 3u);
  EXPECT_EQ(c[0], "chown -h root:b /var/log/zenivolta/sites/b");
  EXPECT_EQ(c[1], "chown -h b:b /var/log/zenivolta/sites/b/b.test.php.log");
  EXPECT_TRUE(c[2].starts_with("runuser -u b -- sh -c ")) << c[2];
  // Erasing from the front invalidates r82 and r83, so the order check has to stay above this
  // line.
  c.erase(c.begin(), c.begin() + 3);
  EXPECT_EQ(c, (std::vector<std::string>{
                   "/usr/sbin/php-fpm8.3 -t",
                   "systemctl restart php8.2-fpm",
                   "systemctl restart php8.3-fpm",
                   "nginx -t",
                   "systemctl reload nginx",
               }));

  // s.PHP still says 8.3, so the pool must go because of the mode and not because the version was
  // cleared.
  s.Mode = SiteMode::files;
  ASSERT_TRUE(applySite(s, "8.3"));
  c = take();
  EXPECT_FALSE(fs::exists(at("/etc/php/8.3/fpm/pool.d/zeni_b_test.conf")));
  // Exactly one restart: 8.3 is both the old version and the one still named in the site, and must
  // not be restarted once for each.
  EXPECT_EQ(std::count(c.begin(), c.end(), "systemctl restart php8.3-fpm"), 1);
  EXPECT_EQ(text(vhostPath("b.test")).find("fastcgi_pass"), std::string::npos);
}

// A change of PHP version writes and tests the new pool first and drops the old one only with
// the rest of the change; whichever step fails, the old pool, the old server block and both
// services are as they were.
TEST_F(SitesFixture, PHPVersionSwitchFailsWithoutLosingTheOldPool) {
  const std::string pool82 = "/etc/php/8.2/fpm/pool.d/zeni_v_test.conf";
  const std::string pool83 = "/etc/php/8.3/fpm/pool.d/zeni_v_test.conf";
  struct Case {
    std::string failing;  // the command line refused the first time it runs
    std::string err;      // how the error begins
  };
  // The rows follow the order of the steps in a switch, so each one fails with more already done
  // and more to put back than the row before.
  const std::vector<Case> cases = {
      {"/usr/sbin/php-fpm8.3 -t", "php-fpm -t: /usr/sbin/php-fpm8.3: exit status 1"},
      {"systemctl restart php8.3-fpm", "systemctl: exit status 1"},
      {"nginx -t", "nginx -t: nginx: exit status 1"},
      {"systemctl reload nginx", "systemctl: exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    {
      std::scoped_lock lk(stateMu);
      state = State{};
    }
    // Each round starts from an empty state and fresh PHP folders, so a pool left by the round
    // before cannot satisfy or spoil the checks.
    fs::remove_all(at("/etc"));
    installPHP("8.2");
    installPHP("8.3");
    Site s = addSite("v.test", "v", "8.2");
    std::scoped_lock lk(stateMu);
    // The lambda of the round before refers to that round's "refused", which no longer exists, so
    // it is dropped before applySite runs commands. With no answer set, commands succeed.
    answer = nullptr;
    ASSERT_TRUE(applySite(s, ""));
    const std::string oldPool = text(pool82), oldVhost = text(vhostPath("v.test"));
    take();

    bool refused = false;
    answer = [&](const Cmd& cmd) {
      // Joins the program and its arguments in the same form as take() prints them, so one string
      // in the table serves both to refuse the command and to find it in the log.
      std::string line = cmd.program;
      for (const auto& a : cmd.args) line += " " + a;
      // Only the first match is refused. The rollback runs some of the same lines again, such as
      // the 8.3 restart, and those have to succeed for the old setup to come back. The flag
      // changes only on a match, because && stops before exchange otherwise.
      if (line == c.failing && !std::exchange(refused, true)) return failed(cmd.program, "refused");
      return RunResult{};
    };
    s.PHP = "8.3";
    auto st = applySite(s, "8.2");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text.starts_with(c.err)) << st.error().text;
    EXPECT_EQ(text(pool82), oldPool);
    EXPECT_FALSE(fs::exists(at(pool83)));
    EXPECT_EQ(text(vhostPath("v.test")), oldVhost);

    auto cmds = take();
    // From here "failed" is the position of the refused command and hides the helper of the same
    // name.
    auto failed = std::find(cmds.begin(), cmds.end(), c.failing);
    ASSERT_NE(failed, cmds.end());
    // The running 8.2 service is not touched before the new pool has passed PHP-FPM's test.
    if (c.failing == "/usr/sbin/php-fpm8.3 -t") {
      // Searching only up to the refused line and getting that line's position back means no 8.2
      // restart came before it.
      EXPECT_EQ(std::find(cmds.begin(), failed, "systemctl restart php8.2-fpm"), failed);
    }
    // After the files are back, both services are restarted on them (old version first: the
    // pools share a socket path that a stopping master removes).
    auto r82 = std::find(failed + 1, cmds.end(), "systemctl restart php8.2-fpm");
    // The search starts after the failure, because the same restart lines can also occur before
    // it, and in one row the 8.3 restart is the refused command itself. The step past "failed" is
    // valid since it was checked against end().
    auto r83 = std::find(failed + 1, cmds.end(), "systemctl restart php8.3-fpm");
    ASSERT_NE(r82, cmds.end());
    ASSERT_NE(r83, cmds.end());
    EXPECT_LT(r82, r83);
  }
}

TEST_F(SitesFixture, ApplyRefusesPHPThatIsNotInstalled) {
  Site s = addSite("c.test", "c", "8.4");
  std::scoped_lock lk(stateMu);
  auto st = applySite(s, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "PHP 8.4 не установлен (раздел PHP)");
  // No server block may be written that would point at a socket no PHP-FPM serves.
  EXPECT_FALSE(fs::exists(at(vhostPath("c.test"))));
}

TEST_F(SitesFixture, RefusedNginxTestRestoresTheServerBlock) {
  Site s = addSite("d.test", "d", "");
  Site e = addSite("e.test", "e", "");
  std::scoped_lock lk(stateMu);
  ASSERT_TRUE(applySite(s, ""));
  const std::string before = text(vhostPath("d.test"));
  take();

  // Refuses only the configuration test, so a reload that was wrongly attempted would succeed and
  // show up in the log.
  answer = [](const Cmd& c) {
    if (c.program == "nginx" && c.args == std::vector<std::string>{"-t"})
      return failed("nginx", "nginx: [emerg] unknown directive \"oops\"");
    return RunResult{};
  };
  // Changes the site so that the second apply is not a repeat of the first, which gives the
  // rollback an older text to restore.
  s.Gzip = true;
  auto st = applySite(s, "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text.starts_with("nginx -t: nginx: exit status 1")) << st.error().text;
  EXPECT_NE(st.error().text.find("unknown directive"), std::string::npos);
  EXPECT_EQ(text(vhostPath("d.test")), before);
  EXPECT_FALSE(has(take(), "systemctl reload nginx"));

  // A site that had no server block before loses the new one.
  ASSERT_FALSE(applySite(e, ""));
  EXPECT_FALSE(fs::exists(at(vhostPath("e.test"))));
}

TEST_F(SitesFixture, NginxTestReloadWrapsTheRunnerError) {
  answer = [](const Cmd& c) {
    return c.program == "nginx" ? failed("nginx", "bad config") : RunResult{};
  };
  auto st = nginxTestReload();
  ASSERT_FALSE(st);
  // The error is built in layers: "nginx -t: " from nginxTestReload, then the runner's program and
  // exit status, then the program's output on a new line.
  EXPECT_EQ(st.error().text, "nginx -t: nginx: exit status 1\nbad config");
  // A failed test ends the call, so the reload is not tried on a configuration nginx refuses.
  EXPECT_EQ(take(), std::vector<std::string>{"nginx -t"});
}

TEST_F(SitesFixture, DeleteSiteCommandLinesAndFiles) {
  Site s = addSite("f.test", "f", "8.2");
  {
    std::scoped_lock lk(stateMu);
    ASSERT_TRUE(applySite(s, ""));
  }
  fs::create_directories(at(s.Root));
  std::ofstream(at(s.Root + "/index.php")) << "<?php";
  // A second site of the same owner: deleting f.test must leave this record and the shared
  // data/www folder in place.
  addSite("g.test", "f", "");
  take();

  ASSERT_TRUE(deleteSite("f.test", true));
  // The site's files go as the user, after nginx has let go of the site.
  EXPECT_EQ(take(), (std::vector<std::string>{"systemctl restart php8.2-fpm", "nginx -t",
                                              "systemctl reload nginx",
                                              "runuser -u f -- rm -rf -- " + s.Root}));
  EXPECT_FALSE(fs::exists(at(vhostPath("f.test"))));
  EXPECT_FALSE(fs::exists(at(customPath("f.test"))));
  EXPECT_FALSE(fs::exists(at("/etc/php/8.2/fpm/pool.d/zeni_f_test.conf")));
  EXPECT_TRUE(fs::exists(at("/var/www/f/data/www")));
  {
    std::scoped_lock lk(stateMu);
    ASSERT_EQ(state.Sites.size(), 1u);
    EXPECT_EQ(state.Sites[0].Domain, "g.test");
  }

  // The record went with the first call, so deleting again is an ordinary error and not a silent
  // success.
  auto st = deleteSite("f.test", true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "Сайт не найден");
}

TEST_F(SitesFixture, DeleteKeepsRootsOutsideTheSiteFolder) {
  Site s = addSite("h.test", "h", "");
  {
    std::scoped_lock lk(stateMu);
    // deleteSite looks the site up by domain in the state, so the record is changed there and not
    // in the returned copy. The new root is in the owner's home but not under data/www, where site
    // folders are made by default.
    state.Sites.back().Root = "/var/www/h/public";
  }
  fs::create_directories(at("/var/www/h/public"));
  ASSERT_TRUE(deleteSite("h.test", true));
  EXPECT_TRUE(fs::exists(at("/var/www/h/public")));
  // Although removal of the files was asked for, no command may run as the owner, which is how a
  // folder would be removed.
  EXPECT_TRUE(linesOf("runuser").empty());
}

TEST_F(SitesFixture, CreateAndEditSite) {
  answer = [](const Cmd& c) {
    return c.program == "id" ? failed("id", "no such user") : RunResult{};
  };
  SiteIn f;
  // The scheme, the capital letter and the Cyrillic spelling all have to disappear: the stored
  // domain is the lower-case punycode form.
  f.Domain = "https://Пример.рф";
  f.Aliases = "www.пример.рф";
  // This value is not kept; the site ends up with 64.
  f.MaxBody = 20000;
  auto s = createSiteJob(nullptr, f);
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(s->Domain, "xn--e1afmkfd.xn--p1ai");
  EXPECT_EQ(s->User, "site");
  EXPECT_EQ(s->Root, "/var/www/site/data/www/xn--e1afmkfd.xn--p1ai");
  EXPECT_EQ(s->PHP, "8.3");  // the newest installed version when no default is set
  EXPECT_EQ(s->MaxBody, 64);
  EXPECT_EQ(s->Index, "index.php index.html index.htm");
  // The folder and its page are made by the user; nothing is chowned afterwards.
  const auto made = commands();
  // commands() is used because it keeps the argument list and the standard input apart, which the
  // joined lines of take() do not.
  auto page = std::find_if(made.begin(), made.end(), [&](const auto& c) {
    return c.program == "runuser" && c.args.back() == s->Root;
  });
  ASSERT_NE(page, made.end());
  // The arguments are -u, the user, --, and then the program, so index 3 is what runs as the user.
  // The page's text goes in through standard input and not on the command line, and its title is
  // the domain as it was typed.
  EXPECT_EQ(page->args[3], "sh");
  EXPECT_NE(page->input.find("<title>https://Пример.рф</title>"), std::string::npos);
  EXPECT_NE(page->input.find("Сайт создан. Загрузите файлы в папку сайта."), std::string::npos);
  for (const auto& l : take()) EXPECT_FALSE(l.starts_with("chown -R")) << l;

  struct Case {
    std::string domain, aliases, ssl, root;
    bool edit;
    std::string err;
  };
  const std::vector<Case> refused = {
      {"пример.рф", "", "", "", false, "Сайт xn--e1afmkfd.xn--p1ai уже есть"},
      {"other.test", "www.xn--e1afmkfd.xn--p1ai", "", "", false,
       "Имя www.xn--e1afmkfd.xn--p1ai уже занято сайтом xn--e1afmkfd.xn--p1ai"},
      {"other.test", "", "nocert", "", false, "Нет сертификата nocert"},
      {"other.test", "", "", "", true, "Сайт other.test не найден"},
      {"other.test", "", "", "/etc", false, "Папка сайта должна быть внутри /var/www/other"},
      {"other.test", "", "", "../../../etc", false,
       "Папка сайта должна быть внутри /var/www/other"},
      {"other.test", "", "", "data/www/a b", false,
       "Путь папки сайта не должен содержать пробелы и специальные символы конфигурации"},
  };
  for (const auto& c : refused) {
    SiteIn r;
    r.Domain = c.domain;
    // A fixed owner keeps the expected folder messages the same and keeps name derivation out of
    // these cases.
    r.User = "other";
    r.Aliases = c.aliases;
    r.SSL = c.ssl;
    r.Root = c.root;
    r.Edit = c.edit;
    auto got = createSiteJob(nullptr, r);
    ASSERT_FALSE(got) << c.err;
    EXPECT_EQ(got.error().text, c.err);
    EXPECT_FALSE(fs::exists(at(vhostPath("other.test")))) << c.err;
  }
  {
    std::scoped_lock lk(stateMu);
    EXPECT_EQ(state.Sites.size(), 1u);
  }

  // Editing keeps owner, root and creation time; a static site drops its PHP version.
  take();
  SiteIn e;
  e.Domain = "xn--e1afmkfd.xn--p1ai";
  e.Edit = true;
  e.Mode = "static";
  // Asks for a PHP version together with the static mode; the mode wins and the stored version is
  // empty.
  e.PHP = "8.3";
  e.Root = s->Root;
  auto edited = createSiteJob(nullptr, e);
  ASSERT_TRUE(edited) << edited.error().text;
  EXPECT_EQ(edited->PHP, "");
  EXPECT_EQ(edited->User, "site");
  EXPECT_EQ(edited->Created, s->Created);
  auto c = take();
  // An edit must not create, fill or chown the existing site folder, so no command may mention it.
  EXPECT_FALSE(std::any_of(c.begin(), c.end(),
                           [&](auto& l) { return l.find(s->Root) != std::string::npos; }));
  // Each character outside letters and digits becomes its own underscore, so "--" gives "__" in
  // the pool's name.
  EXPECT_FALSE(fs::exists(at("/etc/php/8.3/fpm/pool.d/zeni_xn__e1afmkfd_xn__p1ai.conf")));
}

// A new site that fails at any step after its owner was made leaves nothing behind: no record,
// no owner record, no configuration; the account made for it goes again, with its home.
TEST_F(SitesFixture, FailedApplyOfNewSiteLeavesNoRecordOrConfiguration) {
  // "fails" picks the command to refuse and errStart is the beginning of the error that must come
  // back.
  struct Case {
    const char* name;
    std::function<bool(const Cmd&)> fails;
    std::string errStart;
  };
  const std::vector<Case> cases = {
      {"nginx refuses", [](const Cmd& c) { return c.program == "nginx"; }, "nginx -t: "},
      {"the folder is not made",
       [](const Cmd& c) {
         // Picks the runuser calls that start a shell. The owner's folders are made with mkdir and
         // chmod in the same position, so those pass and the failure comes after the account
         // exists. The size check guards index 3.
         return c.program == "runuser" && c.args.size() > 3 && c.args[3] == "sh";
       },
       "Не удалось создать папку сайта /var/www/new/data/www/new.test: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(at("/var/www/new"));  // as "userdel -r" would have
    answer = [&](const Cmd& cmd) {
      // Answered before the case's own rule, so in each round the account counts as new and the
      // cleanup is entitled to remove it.
      if (cmd.program == "id") return failed("id", "no such user");
      if (c.fails(cmd)) return failed(cmd.program, "refused");
      return RunResult{};
    };
    take();
    SiteIn f;
    f.Domain = "new.test";
    auto s = createSiteJob(nullptr, f);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().text.starts_with(c.errStart)) << s.error().text;
    EXPECT_FALSE(fs::exists(at(vhostPath("new.test"))));
    EXPECT_FALSE(fs::exists(at("/etc/php/8.3/fpm/pool.d/zeni_new_test.conf")));
    // userdel shows that the account was taken back; it is right only because this same call had
    // created it.
    EXPECT_TRUE(has(take(), "userdel -r new"));
    EXPECT_TRUE(pendingSiteIntents().empty());
    std::scoped_lock lk(stateMu);
    EXPECT_TRUE(state.Sites.empty());
    EXPECT_TRUE(state.Users.empty());
  }
}

namespace {

// Sends the JSON body through the handlers that registerSites adds, so the action's own input
// checks are part of the test.
Result<json::value> callAction(const std::string& action, const std::string& body) {
  return zv::testing::callAction(registerSites, action, body);
}

// Returns the record file undecoded, so a test can keep a copy of how it stood at one moment and
// decode it later.
std::string intentsText() {
  return readFileRaw(siteIntentsPath());
}

}  // namespace

TEST_F(SitesFixture, RefusedCustomRulesLeaveTheFileAsItWas) {
  addSite("r.test", "r", "");
  answer = [](const Cmd& c) {
    return c.program == "nginx" ? failed("nginx", "nginx: [emerg] unexpected end of file")
                                : RunResult{};
  };
  // A site whose rules file is missing keeps it missing (not an empty file).
  auto r = callAction("sites.custom.save", R"({"domain":"r.test","text":"location / {"})");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("nginx -t: ")) << r.error().text;
  // Restoring has to remember that the file was absent, not just that its content was empty.
  EXPECT_FALSE(fs::exists(at(customPath("r.test"))));
  EXPECT_FALSE(has(take(), "systemctl reload nginx"));

  ASSERT_TRUE(writeFile(customPath("r.test"), "add_header X-A 1;\n", 0640));
  ASSERT_FALSE(callAction("sites.custom.save", R"({"domain":"r.test","text":"oops"})"));
  EXPECT_EQ(text(customPath("r.test")), "add_header X-A 1;\n");
  // The mode is restored along with the text: 0640 must not turn into the 0644 that applySite's
  // files get.
  EXPECT_EQ(fs::status(at(customPath("r.test"))).permissions() & fs::perms::all, fs::perms(0640));

  // Control characters other than line ends and tabs never reach the file or nginx.
  answer = nullptr;
  take();
  for (const std::string& bad :
       std::vector<std::string>{std::string("a\0b", 3), "x\vy", "\x1b[2J"}) {
    // Serializing escapes the control character, so the body is valid JSON and the refusal comes
    // from the check on the text, not from the parser.
    auto got = callAction("sites.custom.save", R"({"domain":"r.test","text":)" +
                                                   json::serialize(json::value(bad)) + "}");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "Свои правила nginx не должны содержать управляющие символы");
  }
  EXPECT_TRUE(take().empty());
  // In the raw string \r\n and \t are JSON escapes. The file must receive the real characters,
  // with the carriage return kept as sent.
  ASSERT_TRUE(callAction("sites.custom.save",
                         R"({"domain":"r.test","text":"add_header X-B 2;\r\n\tgzip on;\n"})"));
  EXPECT_EQ(text(customPath("r.test")), "add_header X-B 2;\r\n\tgzip on;\n");
}

// Every site change is on record while its files change, and only then.
TEST_F(SitesFixture, SiteChangesAreRecordedWhileFilesChange) {
  std::vector<std::string> seen;  // the record as it stood at each "nginx -t"
  // "nginx -t" serves as the moment to look, since by then the files have been changed but the
  // operation has not finished.
  answer = [&](const Cmd& c) {
    if (c.program == "id") return failed("id", "no such user");
    if (c.program == "nginx" && c.args == std::vector<std::string>{"-t"})
      seen.push_back(intentsText());
    return RunResult{};
  };
  SiteIn f;
  f.Domain = "rec.test";
  f.Mode = "static";
  ASSERT_TRUE(createSiteJob(nullptr, f));
  f.Edit = true;
  f.Gzip = true;
  ASSERT_TRUE(createSiteJob(nullptr, f));
  ASSERT_TRUE(callAction("sites.suspend", R"({"domain":"rec.test","suspend":true})"));
  ASSERT_TRUE(deleteSite("rec.test", false));
  // One test of the configuration for each of the four operations, which lets seen[i] be matched
  // with ops[i] below.
  ASSERT_EQ(seen.size(), 4u);
  const std::vector<std::string> ops = {"create", "edit", "suspend", "delete"};
  for (size_t i = 0; i < ops.size(); ++i) {
    std::vector<SiteIntentRecord> recs;
    ASSERT_TRUE(decodeInto(seen[i], recs)) << seen[i];
    // Exactly one entry: each operation has cleared its own record before the next one starts.
    ASSERT_EQ(recs.size(), 1u) << seen[i];
    EXPECT_EQ(enumString(recs[0].Op), ops[i]);
    EXPECT_EQ(recs[0].Domain, "rec.test");
  }
  EXPECT_TRUE(pendingSiteIntents().empty());

  // A refused change is rolled back and leaves no record either.
  answer = [](const Cmd& c) {
    if (c.program == "id") return failed("id", "no such user");
    return c.program == "nginx" ? failed("nginx", "emerg") : RunResult{};
  };
  // rec.test was deleted above, so the same input counts as a new site again and gets as far as
  // nginx.
  f.Edit = false;
  ASSERT_FALSE(createSiteJob(nullptr, f));
  EXPECT_TRUE(pendingSiteIntents().empty());
}

// What a panel killed in the middle of a site change finds at its next start.
TEST_F(SitesFixture, RecoveryBringsEachRecordedSiteInLineWithTheState) {
  const std::string pool82 = "/etc/php/8.2/fpm/pool.d/zeni_kept_test.conf";
  const std::string pool83 = "/etc/php/8.3/fpm/pool.d/zeni_kept_test.conf";
  // kept.test is recorded as a PHP 8.2 site, but an edit to static with PHP 8.3 was cut short:
  // a static server block, the 8.3 pool, no 8.2 pool.
  Site kept = addSite("kept.test", "kept", "8.2");
  {
    std::scoped_lock lk(stateMu);
    Site half = kept;
    half.Mode = SiteMode::files;
    half.PHP = "";
    // Applying the altered copy changes only the files; the record in the state still says PHP
    // 8.2, which is the disagreement recovery must settle.
    ASSERT_TRUE(applySite(half, ""));
  }
  ASSERT_TRUE(writeFile(pool83, "[zeni_kept_test]\n", 0644));
  // gone.test was being created: its files are there, the state never heard of it.
  ASSERT_TRUE(writeFile(vhostPath("gone.test"), "server { listen 80; }\n", 0644));
  ASSERT_TRUE(writeFile(customPath("gone.test"), "# rules\n", 0644));
  ASSERT_TRUE(writeFile("/etc/php/8.2/fpm/pool.d/zeni_gone_test.conf", "[zeni_gone_test]\n", 0644));
  // An unrelated site outside the record is left alone, even when its files disagree.
  ASSERT_TRUE(writeFile(vhostPath("other.test"), "server { listen 80; }\n", 0644));
  // Written by hand in place of a process that stopped before clearing it. Recovery takes only the
  // domains from here and decides by the state what should be on disk: kept.test is in it and is
  // rebuilt, gone.test is not and is removed.
  ASSERT_TRUE(writeFileRaw(
      siteIntentsPath(),
      R"([{"op":"edit","domain":"kept.test"},{"op":"create","domain":"gone.test"}])", 0600));
  take();

  recoverSites();

  EXPECT_NE(text(vhostPath("kept.test")).find("fastcgi_pass"), std::string::npos);
  EXPECT_TRUE(fs::exists(at(pool82)));
  EXPECT_FALSE(fs::exists(at(pool83)));
  for (const auto& p : {vhostPath("gone.test"), customPath("gone.test"),
                        std::string("/etc/php/8.2/fpm/pool.d/zeni_gone_test.conf")})
    EXPECT_FALSE(fs::exists(at(p))) << p;
  EXPECT_TRUE(fs::exists(at(vhostPath("other.test"))));
  auto c = take();
  // 8.3 restarts because it loses the stray pool, and 8.2 because the pool for kept.test is
  // written again.
  EXPECT_TRUE(has(c, "systemctl restart php8.3-fpm"));
  EXPECT_TRUE(has(c, "systemctl restart php8.2-fpm"));
  EXPECT_EQ(c.back(), "systemctl reload nginx");
  // The file stays as an empty list, which is what makes the second recoverSites() call below do
  // nothing.
  EXPECT_EQ(intentsText(), "[]\n");

  std::vector<Notice> notices;
  {
    std::scoped_lock lk(stateMu);
    // Copied under the lock so that the checks below can run without holding it.
    notices = state.Notices;
    ASSERT_EQ(state.Sites.size(), 1u);
  }
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].Key, "siterecover:kept.test");
  EXPECT_EQ(notices[0].Level, NoticeLevel::warn);
  EXPECT_NE(notices[0].Text.find("Сайт kept.test: изменение прервано"), std::string::npos)
      << notices[0].Text;
  EXPECT_EQ(notices[1].Key, "siterecover:gone.test");
  EXPECT_NE(notices[1].Text.find("удалены"), std::string::npos) << notices[1].Text;
  auto ops = tailJSONL<OpEntry>("ops.jsonl", 10);
  ASSERT_EQ(ops.size(), 2u);
  // Notices follow the order of the record while the operations log is read from its end, so the
  // two sites appear the other way round here.
  EXPECT_EQ(ops[0].Object, "gone.test");  // newest first
  EXPECT_EQ(ops[1].Object, "kept.test");
  EXPECT_EQ(ops[1].Status, OpStatus::ok);

  // Nothing recorded: nothing runs.
  recoverSites();
  EXPECT_TRUE(take().empty());
}

TEST_F(SitesFixture, FailedRecoveryIsReportedAsAnError) {
  addSite("k.test", "k", "");
  // The deletion was recorded, but the state still holds k.test, so recovery tries to bring its
  // files in line and meets the refusing nginx.
  ASSERT_TRUE(writeFileRaw(siteIntentsPath(), R"([{"op":"delete","domain":"k.test"}])", 0600));
  answer = [](const Cmd& c) {
    return c.program == "nginx" ? failed("nginx", "nginx: [emerg] host not found") : RunResult{};
  };
  recoverSites();
  std::scoped_lock lk(stateMu);
  ASSERT_EQ(state.Notices.size(), 1u);
  EXPECT_EQ(state.Notices[0].Level, NoticeLevel::error);
  EXPECT_NE(state.Notices[0].Text.find("Ошибка: nginx -t: nginx: exit status 1"), std::string::npos)
      << state.Notices[0].Text;
  auto ops = tailJSONL<OpEntry>("ops.jsonl", 10);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].Status, OpStatus::error);
  // The record is cleared even though recovery failed, so the next start does not try again; the
  // notice and the log entry are what remain of it.
  EXPECT_TRUE(pendingSiteIntents().empty());
}
