// The thread-level site-user identity: inside the scope the kernel judges this thread as the
// user, other threads and the time after keep root's rights. Needs root (as the tests run in CI);
// the user is a uid and gid without a passwd entry, so no account is created.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/asuser.h"
#include "support/scratch.h"

using namespace zv;
namespace fs = std::filesystem;

namespace {

bool canOpen(const fs::path& p) {
  int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

std::vector<gid_t> groups() {
  std::vector<gid_t> g(size_t(getgroups(0, nullptr)));
  g.resize(size_t(getgroups(int(g.size()), g.data())));
  return g;
}

class AsUserTest : public zv::testing::ScratchRoot {
 protected:
  AsUserTest() : ScratchRoot("asuser") {}
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    ScratchRoot::SetUp();
    fs::create_directories(dir / "open");
    fs::permissions(dir, fs::perms(0755));
    std::ofstream(dir / "root-only") << "secret";
    fs::permissions(dir / "root-only", fs::perms(0600));
    fs::permissions(dir / "open", fs::perms(0777));
  }
  UserIds u{"nobody-here", 61234, 61234, {61234, 61235}};
};

}  // namespace

TEST_F(AsUserTest, InsideTheScopeTheThreadIsTheUser) {
  ASSERT_TRUE(canOpen(dir / "root-only"));
  const auto groupsBefore = groups();
  {
    UserScope s(u);
    ASSERT_TRUE(s.status()) << s.status().error().text;
    EXPECT_FALSE(canOpen(dir / "root-only"));
    int fd = open((dir / "open/new").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    // Capabilities that would override the user's rights are gone too: no chown to root.
    EXPECT_NE(lchown((dir / "open/new").c_str(), 0, 0), 0);
    EXPECT_NE(chmod(dir.c_str(), 0777), 0);
  }
  struct stat st {};
  ASSERT_EQ(stat((dir / "open/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 61234u);
  EXPECT_EQ(st.st_gid, 61234u);
  EXPECT_TRUE(canOpen(dir / "root-only"));
  EXPECT_EQ(chown((dir / "open/new").c_str(), 0, 0), 0);
  EXPECT_EQ(groups(), groupsBefore);
}

TEST_F(AsUserTest, OtherThreadsKeepRootMeanwhile) {
  std::atomic<int> step{0};
  std::atomic<bool> otherCould{false};
  std::thread other([&] {
    while (step.load() != 1) std::this_thread::yield();
    otherCould = canOpen(dir / "root-only");
    step = 2;
  });
  {
    UserScope s(u);
    ASSERT_TRUE(s.status());
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
    EXPECT_FALSE(canOpen(dir / "root-only"));
  }
  other.join();
  EXPECT_TRUE(otherCould);
}

TEST_F(AsUserTest, RootIsNeverASiteUserAndAFailedSwitchRunsNothing) {
  UserIds root{"root", 0, 0, {0}};
  bool ran = false;
  auto r = asUser(&root, [&]() -> Status {
    ran = true;
    return {};
  });
  EXPECT_FALSE(r);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(lookupUser("root"));
  EXPECT_FALSE(lookupUser("no-such-user-zv"));
  // Without a user the work runs as the process.
  auto direct = asUser(nullptr, [&]() -> Result<bool> { return canOpen(dir / "root-only"); });
  ASSERT_TRUE(direct);
  EXPECT_TRUE(*direct);
}

TEST(AsUserCmd, RunsTheProgramThroughRunuser) {
  UserIds u{"shop", 1001, 1001, {1001}};
  Cmd c = asUserCmd(Cmd{"tar", {"-xf", "a.tar"}}, &u);
  EXPECT_EQ(c.program, "runuser");
  EXPECT_EQ(c.args, (std::vector<std::string>{"-u", "shop", "--", "tar", "-xf", "a.tar"}));
  EXPECT_EQ(asUserCmd(Cmd{"tar", {"-t"}}, nullptr).program, "tar");
}
