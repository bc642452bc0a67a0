// applyFiles and FileSnapshot against a scratch root, with the test and reload steps as
// recorded commands.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>

#include "core/apply.h"
#include "core/names.h"
#include "support/scratch.h"

using namespace zv;
namespace fs = std::filesystem;

namespace {

class ApplyTest : public zv::testing::ScratchRoot {
 protected:
  ApplyTest() : ScratchRoot("apply") {}

  Status runStatus(const std::string& program, const std::vector<std::string>& args) {
    RunResult r = run(program, args);
    if (r.err) return std::unexpected(*r.err);
    return {};
  }
  ApplyPlan plan(std::vector<FileWrite> files) {
    ApplyPlan p;
    p.files = std::move(files);
    p.test = [this] { return runStatus("nginx", {"-t"}); };
    p.reload = [this] { return runStatus("systemctl", {"reload", "nginx"}); };
    return p;
  }
  mode_t modeOf(const std::string& systemPath) {
    struct stat st {};
    EXPECT_EQ(lstat(at(systemPath).c_str(), &st), 0) << systemPath;
    return st.st_mode & 07777;
  }
  void putMode(const std::string& systemPath, const std::string& text, mode_t mode) {
    put(systemPath, text);
    fs::permissions(at(systemPath), fs::perms(mode));
  }
};

TEST_F(ApplyTest, WritesTestsReloadsAndSetsOwner) {
  putMode("/etc/nginx/a.conf", "old a\n", 0600);
  put("/etc/nginx/gone.conf", "to remove\n");
  ApplyPlan p = plan({{"/etc/nginx/a.conf", "new a\n", 0644, ""},
                      {"/etc/nginx/sub/b.conf", "new b\n", 0640, "www:www"}});
  p.removes = {"/etc/nginx/gone.conf"};
  ASSERT_TRUE(applyFiles(p));
  EXPECT_EQ(readFile("/etc/nginx/a.conf"), "new a\n");
  EXPECT_EQ(modeOf("/etc/nginx/a.conf"), 0644u);
  EXPECT_EQ(readFile("/etc/nginx/sub/b.conf"), "new b\n");
  EXPECT_EQ(modeOf("/etc/nginx/sub/b.conf"), 0640u);
  EXPECT_FALSE(fileExists("/etc/nginx/gone.conf"));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "chown www:www " + at("/etc/nginx/sub/b.conf").string(),
                         "nginx -t",
                         "systemctl reload nginx",
                     }));
}

// Every failing step leaves every file exactly as before: contents, mode, a missing file
// missing (not empty), a removed file back.
TEST_F(ApplyTest, AnyFailureRestoresEveryFile) {
  struct Case {
    const char* name;
    const char* failing;  // the command line that fails; "" = the second write fails
    std::vector<std::string> want;
  };
  const std::string blocked = "/etc/blocked/c.conf";  // its parent is a file: the write fails
  const Case cases[] = {
      {"second write fails", "", {"nginx -t"}},
      {"test fails", "nginx -t", {"nginx -t", "nginx -t"}},
      {"reload fails",
       "systemctl reload nginx",
       {"nginx -t", "systemctl reload nginx", "nginx -t", "systemctl reload nginx"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(at("/etc"));
    take();
    putMode("/etc/nginx/a.conf", "old a\n", 0600);
    put("/etc/nginx/gone.conf", "kept\n");
    put("/etc/blocked", "a file where a directory should be\n");
    std::string failing = c.failing;
    int seen = 0;
    // Only the first run fails: on the old files the same step passes again.
    answer = [&](const Cmd& cmd) {
      std::string line = cmd.program;
      for (const auto& a : cmd.args) line += " " + a;
      if (line == failing && seen++ == 0) return failed(cmd.program, "refused");
      return RunResult{};
    };
    std::vector<FileWrite> files{{"/etc/nginx/a.conf", "new a\n", 0644, ""},
                                 {"/etc/nginx/new.conf", "new\n", 0644, ""}};
    if (failing.empty()) files.push_back({blocked, "never\n", 0644, ""});
    ApplyPlan p = plan(files);
    p.removes = {"/etc/nginx/gone.conf"};

    Status st = applyFiles(p);
    ASSERT_FALSE(st);
    if (!failing.empty())
      EXPECT_EQ(firstLine(st.error().text),
                failing.substr(0, failing.find(' ')) + ": exit status 1");
    else
      EXPECT_NE(st.error().text.find(at("/etc/blocked").string()), std::string::npos);
    EXPECT_EQ(st.error().text.find("откат"), std::string::npos) << st.error().text;
    EXPECT_EQ(readFile("/etc/nginx/a.conf"), "old a\n");
    EXPECT_EQ(modeOf("/etc/nginx/a.conf"), 0600u);
    EXPECT_FALSE(fs::exists(at("/etc/nginx/new.conf"))) << "a missing file came back";
    EXPECT_EQ(readFile("/etc/nginx/gone.conf"), "kept\n");
    // After a failed write the test never ran on the half-written set, only on the old one.
    EXPECT_EQ(lines(), c.want);
  }
}

TEST_F(ApplyTest, FailedRollbackIsReportedWithTheCause) {
  put("/etc/nginx/a.conf", "old\n");
  answer = [](const Cmd& c) { return failed(c.program, "broken before we came"); };
  Status st = applyFiles(plan({{"/etc/nginx/a.conf", "new\n", 0644, ""}}));
  ASSERT_FALSE(st);
  EXPECT_TRUE(
      st.error().text.starts_with("nginx: exit status 1\nbroken before we came; откат: nginx"))
      << st.error().text;
  EXPECT_TRUE(st.error().cause) << "the step's error stays recognisable";
  EXPECT_EQ(readFile("/etc/nginx/a.conf"), "old\n");
}

// A path that exists but cannot be read stops everything before the first write.
TEST_F(ApplyTest, UnreadableFileFailsBeforeAnyWrite) {
  put("/etc/nginx/a.conf", "old a\n");
  fs::create_directories(at("/etc/nginx/dir.conf"));
  std::vector<std::string> unreadable{"/etc/nginx/dir.conf"};
  if (geteuid() != 0) {
    putMode("/etc/nginx/secret.conf", "secret\n", 0000);
    unreadable.push_back("/etc/nginx/secret.conf");
  }
  for (const auto& path : unreadable) {
    SCOPED_TRACE(path);
    take();
    Status st =
        applyFiles(plan({{"/etc/nginx/a.conf", "new a\n", 0644, ""}, {path, "x", 0644, ""}}));
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text.find(at(path).string()), std::string::npos) << st.error().text;
    EXPECT_EQ(readFile("/etc/nginx/a.conf"), "old a\n");
    EXPECT_TRUE(lines().empty());
    auto snap = FileSnapshot::take({"/etc/nginx/a.conf", path});
    EXPECT_FALSE(snap);
  }
}

TEST_F(ApplyTest, SnapshotKeepsLinksAndOwners) {
  put("/etc/nginx/sites-available/a", "site\n");
  fs::create_directories(at("/etc/nginx/sites-enabled"));
  fs::create_symlink("../sites-available/a", at("/etc/nginx/sites-enabled/a"));
  fs::create_symlink("/nowhere", at("/etc/nginx/sites-enabled/dangling"));
  putMode("/etc/nginx/key.pem", "key\n", 0400);
  struct stat before {};
  ASSERT_EQ(stat(at("/etc/nginx/key.pem").c_str(), &before), 0);

  auto snap = FileSnapshot::take(
      {"/etc/nginx/sites-enabled/a", "/etc/nginx/sites-enabled/dangling", "/etc/nginx/key.pem"});
  ASSERT_TRUE(snap) << snap.error().text;
  ASSERT_TRUE(writeFile("/etc/nginx/sites-enabled/a", "replaced\n", 0644));
  ASSERT_TRUE(writeFile("/etc/nginx/sites-enabled/dangling", "replaced\n", 0644));
  ASSERT_TRUE(writeFile("/etc/nginx/key.pem", "other\n", 0644));
  ASSERT_TRUE(snap->restore());

  EXPECT_EQ(fs::read_symlink(at("/etc/nginx/sites-enabled/a")), "../sites-available/a");
  EXPECT_EQ(fs::read_symlink(at("/etc/nginx/sites-enabled/dangling")), "/nowhere");
  EXPECT_EQ(readFile("/etc/nginx/sites-available/a"), "site\n");
  EXPECT_EQ(readFile("/etc/nginx/key.pem"), "key\n");
  struct stat after {};
  ASSERT_EQ(stat(at("/etc/nginx/key.pem").c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0400u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
}

// What a later step's failure takes back: the files as they were and a reload on them. A
// reload that fails and a file that cannot be put back are both reported with their cause, and
// neither stops the rest of the undo.
TEST_F(ApplyTest, AppliedChangeUndoRestoresReloadsAndReportsFailures) {
  struct Case {
    const char* name;
    bool blockRestore;    // the folder of one file is replaced by a file after the apply
    const char* failing;  // the undo's reload that fails; "" = none
    const char* wantErr;  // a text the error holds; "" = undo succeeds
  };
  const Case cases[] = {
      {"clean", false, "", ""},
      {"reload fails", false, "systemctl restart nginx", "systemctl: exit status 1"},
      {"restore fails", true, "", "/etc/nginx/conf.d: not a directory"},
      {"both fail", true, "systemctl restart nginx", "systemctl: exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(at("/etc"));
    putMode("/etc/nginx/conf.d/a.conf", "old a\n", 0600);
    put("/etc/nginx/b.conf", "old b\n");
    put("/etc/nginx/gone.conf", "kept\n");
    answer = nullptr;
    ApplyPlan p = plan({{"/etc/nginx/conf.d/a.conf", "new a\n", 0644, ""},
                        {"/etc/nginx/b.conf", "new b\n", 0644, ""},
                        {"/etc/nginx/new.conf", "new\n", 0644, ""}});
    p.removes = {"/etc/nginx/gone.conf"};
    // The undo's own reload, not the plan's: a service may need more than its usual reload.
    auto applied = AppliedChange::apply(p, [this] {
      return runStatus("systemctl", {"restart", "nginx"});
    });
    ASSERT_TRUE(applied) << applied.error().text;
    EXPECT_EQ(readFile("/etc/nginx/b.conf"), "new b\n");
    take();

    if (c.blockRestore) {
      fs::remove_all(at("/etc/nginx/conf.d"));
      put("/etc/nginx/conf.d", "a file where the folder was\n");
    }
    std::string failing = c.failing;
    answer = [failing](const Cmd& cmd) {
      std::string line = cmd.program;
      for (const auto& a : cmd.args) line += " " + a;
      return line == failing ? failed(cmd.program, "refused") : RunResult{};
    };
    Status st = applied->undo();
    if (*c.wantErr) {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().text.find(c.wantErr), std::string::npos) << st.error().text;
      if (c.blockRestore && *c.failing) {
        EXPECT_NE(st.error().text.find(at("/etc/nginx/conf.d").string()), std::string::npos)
            << "every failure is named: " << st.error().text;
      }
    } else {
      EXPECT_TRUE(st) << st.error().text;
    }
    // Whatever failed, every other file is back and the service was told to read them.
    EXPECT_EQ(readFile("/etc/nginx/b.conf"), "old b\n");
    EXPECT_EQ(readFile("/etc/nginx/gone.conf"), "kept\n");
    EXPECT_FALSE(fs::exists(at("/etc/nginx/new.conf")));
    if (!c.blockRestore) {
      EXPECT_EQ(readFile("/etc/nginx/conf.d/a.conf"), "old a\n");
      EXPECT_EQ(modeOf("/etc/nginx/conf.d/a.conf"), 0600u);
    }
    EXPECT_EQ(take(), (std::vector<std::string>{"systemctl restart nginx"}));
  }
}

// A change made by other means than one apply: what the paths held is put back, a file that
// was missing is missing again.
TEST_F(ApplyTest, KeptChangeUndoesWhatTheCallerDid) {
  put("/etc/ssl/pair.crt", "old crt\n");
  auto kept = AppliedChange::keep({"/etc/ssl/pair.crt", "/etc/ssl/pair.key"}, [this] {
    return runStatus("systemctl", {"reload", "postfix"});
  });
  ASSERT_TRUE(kept) << kept.error().text;
  ASSERT_TRUE(writeFile("/etc/ssl/pair.crt", "new crt\n", 0644));
  ASSERT_TRUE(writeFile("/etc/ssl/pair.key", "new key\n", 0600));
  EXPECT_TRUE(lines().empty()) << "keeping reloads nothing";

  ASSERT_TRUE(kept->undo());
  EXPECT_EQ(readFile("/etc/ssl/pair.crt"), "old crt\n");
  EXPECT_FALSE(fs::exists(at("/etc/ssl/pair.key")));
  EXPECT_EQ(lines(), (std::vector<std::string>{"systemctl reload postfix"}));

  // Nothing kept, nothing done.
  EXPECT_TRUE(AppliedChange{}.undo());
  EXPECT_EQ(lines().size(), 1u);
}

}  // namespace
