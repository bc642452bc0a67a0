// A site user owns their home and can put a link anywhere in it. These tests plant such links
// before the panel's site work and logs' setup run: with the recording runner for the exact
// commands and the refusals, and with real runuser against a real throwaway user for what
// the kernel then allows.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/globals.h"
#include "core/locks.h"
#include "core/paths.h"
#include "core/run.h"
#include "core/state.h"
#include "sites/apply.h"
#include "sites/render.h"
#include "sites/sites.h"
#include "sites/tenant.h"
#include "support/files.h"
#include "support/scratch.h"
#include "support/site.h"

using namespace zv;
using zv::testing::SiteBuilder;
using zv::testing_files::slurp;
namespace fs = std::filesystem;

namespace {

class Tenant : public zv::testing::ScratchRoot {
 protected:
  Tenant() : ScratchRoot("tenant") {}

  void SetUp() override {
    ScratchRoot::SetUp();
    fs::create_directories(at("/etc/php/8.3/fpm/pool.d"));
    fs::create_directories(at("/usr/sbin"));
    std::ofstream(at("/usr/sbin/php-fpm8.3")) << "";
    // What the user points their links at: a system folder with a file in it.
    fs::create_directories(at("/etc/letsencrypt/live/shop.test"));
    std::ofstream(at("/etc/letsencrypt/live/shop.test/privkey.pem")) << "key";
    fs::create_directories(at("/var/www/shop/data/www/shop.test"));
    std::scoped_lock lk(stateMu);
    state.Users.push_back(SiteUser{"shop", "/var/www/shop", Time::now()});
    state.Sites.push_back(SiteBuilder("shop.test").index("index.html").maxBody(64));
  }

  // data/www (or any path under the home) swapped for a link to a system folder.
  void plant(const std::string& inHome, const std::string& target) {
    fs::remove_all(at("/var/www/shop/" + inHome));
    fs::create_directory_symlink(at(target), at("/var/www/shop/" + inHome));
  }
  bool any(const std::string& prefix) {
    for (const auto& l : lines())
      if (l.starts_with(prefix)) return true;
    return false;
  }
};

std::string linkErr(const std::string& root, const std::string& at) {
  return "Папка сайта " + root + " проходит через символическую ссылку " + at +
         ": укажите обычную папку";
}

}  // namespace

TEST_F(Tenant, RefuseLinkedPathTable) {
  fs::create_directories(at("/var/www/shop/data/www/real/deeper"));
  fs::create_directory_symlink(at("/etc"), at("/var/www/shop/data/www/real/linked"));
  std::ofstream(at("/var/www/shop/data/www/file")) << "x";
  struct Case {
    std::string path, err;  // err "" = accepted
  };
  const std::vector<Case> cases = {
      {"/var/www/shop/data/www/real/deeper", ""},
      {"/var/www/shop/data/www/real/missing/too", ""},  // made by the user later
      {"/var/www/shop/data/www/real/linked",
       linkErr("/var/www/shop/data/www/real/linked", "/var/www/shop/data/www/real/linked")},
      {"/var/www/shop/data/www/real/linked/x",
       linkErr("/var/www/shop/data/www/real/linked/x", "/var/www/shop/data/www/real/linked")},
      {"/var/www/shop/data/www/file/x", "/var/www/shop/data/www/file — не папка"},
      {"/var/www/other/x", "Папка сайта должна быть внутри /var/www/shop"},
      {"/var/www/shopper", "Папка сайта должна быть внутри /var/www/shop"},
  };
  for (const auto& c : cases) {
    auto st = refuseLinkedPath("/var/www/shop", c.path);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.path << ": " << st.error().text;
    } else {
      ASSERT_FALSE(st) << c.path;
      EXPECT_EQ(st.error().text, c.err);
      EXPECT_TRUE(st.error().user);
    }
  }
}

// A second site while data/www leads to /etc: refused before any folder, user or
// configuration is made.
TEST_F(Tenant, NewSiteUnderALinkedFolderIsRefused) {
  plant("data/www", "/etc/letsencrypt/live");
  SiteIn f;
  f.Domain = "second.test";
  f.User = "shop";
  f.Mode = "static";
  auto got = createSiteJob(nullptr, f);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text,
            linkErr("/var/www/shop/data/www/second.test", "/var/www/shop/data/www"));
  EXPECT_FALSE(any("runuser"));
  EXPECT_FALSE(any("chown"));
  EXPECT_FALSE(fs::exists(at("/etc/letsencrypt/live/second.test")));
  EXPECT_FALSE(fs::exists(at(vhostPath("second.test"))));
  std::scoped_lock lk(stateMu);
  EXPECT_EQ(state.Sites.size(), 1u);
}

// The new site's folder and page are made by the user, in one shell, never chowned by root.
TEST_F(Tenant, NewSiteFolderIsMadeByTheUser) {
  SiteIn f;
  f.Domain = "second.test";
  f.User = "shop";
  f.Mode = "static";
  auto got = createSiteJob(nullptr, f);
  ASSERT_TRUE(got) << got.error().text;
  auto cmds = commands();
  auto it = std::find_if(cmds.begin(), cmds.end(),
                         [](const auto& c) { return c.args.size() > 3 && c.args[3] == "sh"; });
  ASSERT_NE(it, cmds.end());
  EXPECT_EQ(it->args, (std::vector<std::string>{
                          "-u", "shop", "--", "sh", "-c",
                          "mkdir -p -m 0750 -- \"$1\" && if [ -z \"$(ls -A -- \"$1\")\" ]; then "
                          "umask 022 && cat >\"$1/index.html\"; fi",
                          "sh", "/var/www/shop/data/www/second.test"}));
  EXPECT_EQ(it->input, placeholderPage("second.test"));
  for (const auto& l : lines()) EXPECT_FALSE(l.starts_with("chown -R")) << l;
}

// A new root the user has linked to /etc: refused, the site keeps its old root, nothing is
// chowned or made.
TEST_F(Tenant, EditToALinkedRootIsRefused) {
  fs::create_directory_symlink(at("/etc"), at("/var/www/shop/data/www/etc-view"));
  for (const std::string root : {"data/www/etc-view", "data/www/etc-view/letsencrypt"}) {
    SiteIn f;
    f.Domain = "shop.test";
    f.Edit = true;
    f.Mode = "static";
    f.Root = root;
    auto got = createSiteJob(nullptr, f);
    ASSERT_FALSE(got) << root;
    EXPECT_EQ(got.error().text,
              linkErr("/var/www/shop/" + root, "/var/www/shop/data/www/etc-view"));
  }
  EXPECT_TRUE(lines().empty());
  std::scoped_lock lk(stateMu);
  EXPECT_EQ(state.Sites[0].Root, "/var/www/shop/data/www/shop.test");
}

TEST_F(Tenant, EditToANewRootMakesItAsTheUser) {
  SiteIn f;
  f.Domain = "shop.test";
  f.Edit = true;
  f.Mode = "static";
  f.Root = "data/www/public";
  auto got = createSiteJob(nullptr, f);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->Root, "/var/www/shop/data/www/public");
  const auto l = lines();
  EXPECT_NE(std::find(l.begin(), l.end(),
                      "runuser -u shop -- mkdir -p -m 0750 -- /var/www/shop/data/www/public"),
            l.end());
  for (const auto& x : l) EXPECT_FALSE(x.starts_with("chown shop")) << x;
}

// Deleting with files while data/www leads elsewhere: refused whole, the site stays; with a
// plain folder the user removes it.
TEST_F(Tenant, DeleteWithFilesThroughALinkIsRefused) {
  plant("data/www", "/etc/letsencrypt/live");
  auto st = deleteSite("shop.test", true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text,
            "Файлы сайта не удалены: " +
                linkErr("/var/www/shop/data/www/shop.test", "/var/www/shop/data/www"));
  EXPECT_TRUE(fs::exists(at("/etc/letsencrypt/live/shop.test/privkey.pem")));
  EXPECT_TRUE(lines().empty());
  std::scoped_lock lk(stateMu);
  EXPECT_EQ(state.Sites.size(), 1u);
}

TEST_F(Tenant, DeleteWithFilesRemovesAsTheUser) {
  ASSERT_TRUE(deleteSite("shop.test", true));
  const auto l = lines();
  EXPECT_EQ(l.back(), "runuser -u shop -- rm -rf -- /var/www/shop/data/www/shop.test");
  std::scoped_lock lk(stateMu);
  EXPECT_TRUE(state.Sites.empty());
}

// The logs' folder: root's, the user's group, 0750; made again the same way; a link put in
// its place is refused and its target left alone.
TEST_F(Tenant, LogFolderIsRootsAndRefusesALink) {
  ASSERT_TRUE(ensureLogDir("shop"));
  ASSERT_TRUE(ensureLogDir("shop"));
  struct stat st {};
  ASSERT_EQ(::lstat(at(siteLogDir("shop")).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(take(), (std::vector<std::string>{"chown -h root:shop /var/log/zenivolta/sites/shop",
                                              "chown -h root:shop /var/log/zenivolta/sites/shop"}));

  ASSERT_TRUE(ensurePHPLog("shop", "shop.test"));
  EXPECT_TRUE(fs::is_regular_file(at(siteLogDir("shop") + "/shop.test.php.log")));
  EXPECT_EQ(take(), (std::vector<std::string>{
                        "chown -h shop:shop /var/log/zenivolta/sites/shop/shop.test.php.log"}));

  fs::create_symlink(at("/etc/letsencrypt/live/shop.test/privkey.pem"),
                     at(siteLogDir("shop") + "/x.test.php.log"));
  EXPECT_FALSE(ensurePHPLog("shop", "x.test"));

  fs::remove_all(at(siteLogDir("shop")));
  fs::create_directory_symlink(at("/etc/letsencrypt/live"), at(siteLogDir("shop")));
  auto bad = ensureLogDir("shop");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text,
            "/var/log/zenivolta/sites/shop должна быть папкой, а не ссылкой или файлом");
  EXPECT_TRUE(take().empty());
  ::lstat(at("/etc/letsencrypt/live").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// Applying a site makes the folder, the PHP log and the user's link before nginx is told.
TEST_F(Tenant, ApplyPreparesTheLogsFirst) {
  Site s;
  {
    std::scoped_lock lk(stateMu);
    state.Sites[0].Mode = SiteMode::php;
    state.Sites[0].PHP = "8.3";
    s = state.Sites[0];
  }
  std::scoped_lock lk(stateMu);
  ASSERT_TRUE(applySite(s, ""));
  auto l = take();
  ASSERT_GE(l.size(), 3u);
  EXPECT_EQ(l[0], "chown -h root:shop /var/log/zenivolta/sites/shop");
  EXPECT_EQ(l[1], "chown -h shop:shop /var/log/zenivolta/sites/shop/shop.test.php.log");
  EXPECT_TRUE(l[2].starts_with("runuser -u shop -- sh -c ")) << l[2];
  EXPECT_TRUE(l[2].ends_with(" sh /var/www/shop/data /var/log/zenivolta/sites/shop")) << l[2];
  const std::string vhost = readFile(vhostPath("shop.test"));
  EXPECT_NE(vhost.find("access_log /var/log/zenivolta/sites/shop/shop.test.access.log;"),
            std::string::npos);
  EXPECT_EQ(vhost.find("/var/www/shop/data/logs"), std::string::npos);
}

// At start: a site whose server block still names the home's logs is applied again; once it
// is, a second start changes nothing.
TEST_F(Tenant, StartMovesOldLogsOnce) {
  ASSERT_TRUE(writeFile(vhostPath("shop.test"),
                        "access_log /var/www/shop/data/logs/shop.test.access.log;\n", 0644));
  moveSiteLogs();
  EXPECT_NE(readFile(vhostPath("shop.test")).find("/var/log/zenivolta/sites/shop/"),
            std::string::npos);
  EXPECT_FALSE(linesOf("nginx").empty());
  forget();
  moveSiteLogs();
  EXPECT_TRUE(linesOf("nginx").empty());
}

// ---- real runs: a real user, real runuser, links planted before the call ----

namespace {

class RealTenant : public ::testing::Test {
 protected:
  std::string user, home, base, sysDir;
  bool ready = false;

  void SetUp() override {
    if (::geteuid() != 0 || lookPath("runuser").empty() || lookPath("useradd").empty())
      GTEST_SKIP() << "needs root, runuser and useradd";
    std::string tmpl = "/tmp/zv-realtenant-XXXXXX";
    base = mkdtemp(tmpl.data());
    ::chmod(base.c_str(), 0755);
    user = "zvt" + std::to_string(::getpid() % 100000);
    home = base + "/home";
    sysDir = base + "/system";  // stands for /etc: root's, readable by all
    fs::create_directories(sysDir + "/live/x.test");
    std::ofstream(sysDir + "/live/x.test/privkey.pem") << "key";
    ASSERT_EQ(
        runCmd({.program = "useradd", .args = {"-m", "-d", home, "-s", "/bin/sh", "-U", user}})
            .status,
        0);
    ready = true;
    setRunner(nullptr);
    rootDir = "/";
    demoMode = false;
    asUser("mkdir -p " + home + "/data/www");
  }
  void TearDown() override {
    if (ready) {
      (void)runCmd({.program = "userdel", .args = {user}});
      (void)runCmd({.program = "groupdel", .args = {user}});
      fs::remove_all(siteLogDir(user));
    }
    if (!base.empty()) fs::remove_all(base);
  }
  void asUser(const std::string& script) {
    ASSERT_EQ(runCmd({.program = "runuser", .args = {"-u", user, "--", "sh", "-c", script}}).status,
              0)
        << script;
  }
};

}  // namespace

TEST_F(RealTenant, SiteFolderWorkNeverLeavesTheHome) {
  asUser("rm -rf " + home + "/data/www && ln -s " + sysDir + "/live " + home + "/data/www");
  // A folder the user cannot make outside: the command fails, nothing appears there.
  EXPECT_FALSE(makeSiteFolder(user, home + "/data/www/y.test", "<p>page</p>"));
  EXPECT_FALSE(fs::exists(sysDir + "/live/y.test"));
  // rm -rf as the user through the linked folder: root's files stay.
  (void)removeSiteFolder(user, home + "/data/www/x.test");
  EXPECT_TRUE(fs::exists(sysDir + "/live/x.test/privkey.pem"));

  // With a plain folder the user makes the site folder and page, and owns them.
  asUser("rm -f " + home + "/data/www && mkdir " + home + "/data/www");
  ASSERT_TRUE(makeSiteFolder(user, home + "/data/www/y.test", "<p>page</p>"));
  struct stat st {};
  ASSERT_EQ(::stat((home + "/data/www/y.test/index.html").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::getpwnam(user.c_str())->pw_uid);
  EXPECT_EQ(slurp(home + "/data/www/y.test/index.html"), "<p>page</p>");
  ASSERT_TRUE(removeSiteFolder(user, home + "/data/www/y.test"));
  EXPECT_FALSE(fs::exists(home + "/data/www/y.test"));
}

// The logs' folder and the user's view of it; the old folder of logs stays the user's, renamed.
TEST_F(RealTenant, LogFolderAndLinkInTheHome) {
  asUser("mkdir -p " + home + "/data/logs && echo old >" + home + "/data/logs/a.access.log");
  ASSERT_TRUE(ensureLogDir(user));
  SiteUser u{user, home, Time::now()};
  ASSERT_TRUE(linkLogsInHome(u));
  ASSERT_TRUE(linkLogsInHome(u));  // idempotent: no second renamed folder
  struct stat st {};
  ASSERT_EQ(::lstat(siteLogDir(user).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, ::getgrnam(user.c_str())->gr_gid);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(fs::read_symlink(home + "/data/logs"), siteLogDir(user));
  EXPECT_TRUE(fs::exists(home + "/data/logs.old/a.access.log"));
  EXPECT_FALSE(fs::exists(home + "/data/logs.old.~1~"));
  // The user reads through the link but cannot add anything to the folder.
  asUser("ls " + home + "/data/logs/ >/dev/null");
  EXPECT_NE(runCmd({.program = "runuser",
                    .args = {"-u", user, "--", "touch", siteLogDir(user) + "/planted"}})
                .status,
            0);
  // The PHP log is the user's to write, the entry still root's to replace.
  ASSERT_TRUE(ensurePHPLog(user, "x.test"));
  asUser("echo warn >>" + siteLogDir(user) + "/x.test.php.log");
  EXPECT_NE(runCmd({.program = "runuser",
                    .args = {"-u", user, "--", "mv", siteLogDir(user) + "/x.test.php.log",
                             siteLogDir(user) + "/y"}})
                .status,
            0);

  // data/ itself swapped for a link to a system folder: the link is still made by the user,
  // who cannot write there, so nothing appears in it.
  asUser("mv " + home + "/data " + home + "/data.real && ln -s " + sysDir + " " + home + "/data");
  EXPECT_FALSE(linkLogsInHome(u));
  EXPECT_FALSE(fs::exists(sysDir + "/logs"));
}
