// The file manager's real code path (not demo mode) against a hostile site user: a throwaway
// system account owns a home under /var/www and has planted links to a root-only folder at the
// final name and in a parent of every path the administrator then works on. Root's files must
// stay untouched, unread and un-given-away. Needs root (as the tests run in CI).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <functional>

#include "core/asuser.h"
#include "core/globals.h"
#include "core/locks.h"
#include "core/run.h"
#include "core/state.h"
#include "files/apply.h"
#include "files/model.h"
#include "support/files.h"

using namespace zv;
using zv::testing_files::modeNoFollow;
using zv::testing_files::slurp;
namespace fs = std::filesystem;

namespace {

void put(const fs::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}
uid_t ownerOf(const fs::path& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0 ? st.st_uid : uid_t(-1);
}
void sh(const std::string& script) {
  ASSERT_EQ(execCommand(Cmd{"bash", {"-c", script}}).status, 0) << script;
}

class Tenant : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create a site user";
    user = "zvt" + std::to_string(getpid() % 100000);
    home = "/var/www/" + user;
    www = home / "data/www";
    sh("userdel " + user + " >/dev/null 2>&1; groupdel " + user + " >/dev/null 2>&1; true");
    sh("useradd -r -M -d " + home.string() + " -s /usr/sbin/nologin -U " + user);
    auto ids = lookupUser(user);
    ASSERT_TRUE(ids) << ids.error().text;
    uid = ids->uid;
    fs::create_directories(www);
    // Root's: readable but not writable by the user, and a secret it cannot read.
    base = fs::temp_directory_path() / ("zv-tenant-" + std::to_string(getpid()));
    fs::remove_all(base);
    outside = base / "outside";
    admin = base / "admin";  // the administrator's own folder, outside every site home
    fs::create_directories(admin);
    fs::permissions(base, fs::perms(0755));
    resetOutside();
    put(www / "own.txt", "mine");
    // What the user plants in its own home: a link at a final name, a linked folder.
    fs::create_symlink(outside / "victim", www / "victim");
    fs::create_symlink(outside / "secret", www / "secret");
    fs::create_symlink(outside, www / "linked");
    sh("chown -R -h " + user + ":" + user + " " + home.string());
    {
      std::scoped_lock lk(stateMu);
      state.Users = {SiteUser{user, home.string(), Time::now()}};
    }
    rootDir = "/";
    demoMode = false;
  }
  void TearDown() override {
    if (user.empty()) return;
    {
      std::scoped_lock lk(stateMu);
      state.Users.clear();
    }
    fs::remove_all(home);
    fs::remove_all(base);
    (void)execCommand(Cmd{"bash", {"-c", "userdel " + user + "; groupdel " + user + "; true"}});
  }
  // Root's folder as it was, whatever an earlier case did to it.
  void resetOutside() {
    fs::remove_all(outside);
    fs::create_directories(outside);
    fs::permissions(outside, fs::perms(0755));
    put(outside / "victim", "original");
    fs::permissions(outside / "victim", fs::perms(0644));
    put(outside / "secret", "root only");
    fs::permissions(outside / "secret", fs::perms(0600));
  }
  // Nothing under `outside` changed: same names, content, modes and owners.
  void expectOutsideIntact() {
    EXPECT_EQ(slurp(outside / "victim"), "original");
    EXPECT_EQ(modeNoFollow(outside / "victim"), 0644u);
    EXPECT_EQ(ownerOf(outside / "victim"), 0u);
    EXPECT_EQ(modeNoFollow(outside / "secret"), 0600u);
    EXPECT_EQ(modeNoFollow(outside), 0755u);
    EXPECT_EQ(ownerOf(outside), 0u);
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(outside)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"secret", "victim"}));
  }
  std::string user;
  uid_t uid = 0;
  fs::path home, www, base, outside, admin;
};

std::string err(const Status& s) {
  return s ? "" : s.error().text;
}
template <class T>
std::string err(const Result<T>& r) {
  return r ? "" : r.error().text;
}

}  // namespace

// Every action aimed through a link the user planted, at the final name or in a parent.
TEST_F(Tenant, NoActionReachesThroughAPlantedLink) {
  const std::string w = www.string();
  struct Case {
    std::string name;
    std::function<std::string()> act;  // the error text, "" on success
    bool refused = true;               // false: may succeed, as long as it stays inside the home
  };
  const std::vector<Case> cases = {
      {"write through a link at the final name",
       [&] { return err(writeText(w + "/victim", "pwned")); }},
      {"write a new file in a linked folder",
       [&] { return err(writeText(w + "/linked/new", "x")); }},
      {"read a root-only file through a link", [&] { return err(readText(w + "/secret")); }},
      {"read through a linked folder", [&] { return err(readText(w + "/linked/secret")); }},
      {"download through a link", [&] { return err(openDownload(w + "/secret")); }},
      {"download through a linked folder", [&] { return err(openDownload(w + "/linked/secret")); }},
      {"mkdir in a linked folder", [&] { return err(makeEntry(w + "/linked/dir", true)); }},
      {"create in a linked folder", [&] { return err(makeEntry(w + "/linked/new", false)); }},
      {"rename out of a linked folder",
       [&] { return err(renameEntry(w + "/linked/victim", w + "/got")); }},
      {"rename into a linked folder",
       [&] { return err(renameEntry(w + "/own.txt", w + "/linked/own.txt")); }},
      {"delete through a linked folder", [&] { return err(deletePaths({w + "/linked/victim"})); }},
      {"chmod through a link at the final name",
       [&] { return err(changeModes({w + "/victim"}, "0666", "", false)); }},
      {"chmod -R through a linked folder",
       [&] { return err(changeModes({w + "/linked"}, "0777", "", true)); }},
      {"chown -R through a linked folder",
       [&] { return err(changeModes({w + "/linked"}, "", user + ":" + user, true)); },
       false},  // the link itself is the user's: chown -R changes the link, not its target
      {"copy into a linked folder",
       [&] { return err(copyInto({(admin / "src").string()}, w + "/linked")); }},
      {"copy a root-only file out through a link",
       [&] { return err(copyInto({w + "/secret"}, w)); }},
      {"upload into a linked folder",
       [&] {
         UploadFile f;
         if (auto st = saveUpload(w + "/linked", f, "up"); !st) return err(st);
         (void)f.write("x", 1);
         return err(commitUpload(w + "/linked", f));
       }},
      {"compress a root-only file through a linked folder",
       [&] {
         auto plan = planCompress({w + "/linked/secret"}, "out.tar.gz", Time::now());
         return plan ? err(compressFiles(*plan)) : err(plan);
       }},
  };
  put(admin / "src", "copied");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetOutside();
    std::string e = c.act();
    if (c.refused) EXPECT_NE(e, "") << "answered ok";
    expectOutsideIntact();
    // A copy of the secret must not have surfaced anywhere in the home either.
    for (auto& e : fs::recursive_directory_iterator(home))
      if (!e.is_symlink() && e.is_regular_file())
        EXPECT_NE(slurp(e.path()), "root only") << e.path();
  }
}

// What the user may do, the administrator still does for it, and the results are the user's.
TEST_F(Tenant, ActionsInsideTheHomeWorkAndLeaveTheUsersFiles) {
  const std::string w = www.string();
  ASSERT_EQ(err(makeEntry(w + "/dir", true)), "");
  ASSERT_EQ(err(makeEntry(w + "/dir/empty", false)), "");
  ASSERT_EQ(err(writeText(w + "/dir/new.txt", "text")), "");
  ASSERT_EQ(err(writeText(w + "/own.txt", "changed")), "");
  for (auto p : {"dir", "dir/empty", "dir/new.txt", "own.txt"})
    EXPECT_EQ(ownerOf(www / p), uid) << p;
  EXPECT_EQ(slurp(www / "own.txt"), "changed");
  auto text = readText(w + "/dir/new.txt");
  ASSERT_TRUE(text) << text.error().text;
  EXPECT_EQ(*text, "text");
  auto rows = listFiles(w);
  ASSERT_TRUE(rows) << rows.error().text;
  EXPECT_EQ(rows->size(), 5u);  // own.txt, dir, victim, secret, linked

  // A file of root's copied in, and an upload: both end up the user's, no chown needed.
  put(admin / "src", "copied");
  ASSERT_EQ(err(copyInto({(admin / "src").string()}, w + "/dir")), "");
  EXPECT_EQ(slurp(www / "dir/src"), "copied");
  EXPECT_EQ(ownerOf(www / "dir/src"), uid);
  UploadFile f;
  ASSERT_EQ(err(saveUpload(w + "/dir", f, "up.bin")), "");
  ASSERT_TRUE(f.write("data", 4));
  ASSERT_EQ(err(commitUpload(w + "/dir", f)), "");
  EXPECT_EQ(ownerOf(www / "dir/up.bin"), uid);

  ASSERT_EQ(err(changeModes({w + "/dir"}, "0750", user, true)), "");
  EXPECT_EQ(modeNoFollow(www / "dir/new.txt"), 0750u);
  // Another owner inside a site home would be a chown the user cannot make: a clear refusal.
  auto other = changeModes({w + "/dir/new.txt"}, "", "root", false);
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().text.find(user), std::string::npos) << other.error().text;
  EXPECT_EQ(ownerOf(www / "dir/new.txt"), uid);

  ASSERT_EQ(err(renameEntry(w + "/dir/new.txt", w + "/dir/renamed.txt")), "");
  ASSERT_EQ(err(deletePaths({w + "/dir"})), "");
  EXPECT_FALSE(fs::exists(www / "dir"));
  expectOutsideIntact();
}

// Outside site homes root acts as root, but a link where a file is expected is refused.
TEST_F(Tenant, OutsideSiteHomesWriteAndChmodRefuseALinkAtTheFinalName) {
  fs::create_symlink(outside / "victim", admin / "link");
  EXPECT_NE(err(writeText((admin / "link").string(), "pwned")), "");
  EXPECT_NE(err(changeModes({(admin / "link").string()}, "0666", "", false)), "");
  EXPECT_NE(err(changeModes({(admin / "link").string()}, "", "nobody", false)), "");
  expectOutsideIntact();
  EXPECT_TRUE(fs::is_symlink(admin / "link"));
  // Real files there are still written and changed as root.
  ASSERT_EQ(err(writeText((admin / "plain").string(), "ok")), "");
  ASSERT_EQ(err(changeModes({(admin / "plain").string()}, "0600", "", false)), "");
  EXPECT_EQ(modeNoFollow(admin / "plain"), 0600u);
  EXPECT_EQ(ownerOf(admin / "plain"), 0u);
}

// A path outside /var/www that reaches a site home through a link of root's own is still the
// user's: the identity follows where the path leads, not only how it is spelled.
TEST_F(Tenant, APathThatReachesAHomeAnotherWayActsAsItsUser) {
  fs::create_symlink(www, admin / "site");
  EXPECT_NE(err(writeText((admin / "site/victim").string(), "pwned")), "");
  EXPECT_NE(err(readText((admin / "site/secret").string())), "");
  ASSERT_EQ(err(writeText((admin / "site/fresh.txt").string(), "x")), "");
  EXPECT_EQ(ownerOf(www / "fresh.txt"), uid);
  expectOutsideIntact();
}

// Extraction outside site homes runs as root: devices and FIFOs in the archive are refused
// before anything is unpacked.
TEST_F(Tenant, ExtractOutsideSiteHomesRefusesDevicesAndFifos) {
  struct Case {
    std::string file, make;
  };
  const std::vector<Case> cases = {
      {"dev.tar", "mknod node c 1 3 && tar cf dev.tar ok node"},
      {"fifo.tar", "mkfifo node && tar cf fifo.tar ok node"},
      {"dev.zip",
       "python3 -c \"import zipfile; z=zipfile.ZipFile('dev.zip','w'); i=zipfile.ZipInfo('node');"
       " i.create_system=3; i.external_attr=0o020644<<16; z.writestr(i,'x');"
       " z.writestr('ok','fine'); z.close()\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    fs::path dir = admin / ("x-" + c.file);
    fs::create_directories(dir / "src");
    put(dir / "src/ok", "fine");
    sh("cd " + (dir / "src").string() + " && " + c.make + " && mv " + c.file + " .. && rm -rf " +
       (dir / "src").string());
    auto st = extractArchive((dir / c.file).string());
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text.find("недопустимый элемент"), std::string::npos) << st.error().text;
    EXPECT_FALSE(fs::exists(dir / "ok"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "node")));
  }
  // An ordinary archive still unpacks.
  fs::path dir = admin / "plain";
  fs::create_directories(dir / "src/d");
  put(dir / "src/d/f", "fine");
  sh("cd " + (dir / "src").string() + " && ln -s d/f l && tar cf ../ok.tar d l && rm -rf " +
     (dir / "src").string());
  ASSERT_EQ(err(extractArchive((dir / "ok.tar").string())), "");
  EXPECT_EQ(slurp(dir / "d/f"), "fine");
  EXPECT_TRUE(fs::is_symlink(dir / "l"));
}
