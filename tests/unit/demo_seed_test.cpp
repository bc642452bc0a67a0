#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/files.h"
#include "core/globals.h"
#include "core/state.h"
#include "demo/demo.h"
#include "support/files.h"

using namespace zv;
namespace fs = std::filesystem;

namespace {

using zv::testing_files::modeOf;
using zv::testing_files::slurp;

class DemoSeed : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("zv-demo-" + std::to_string(getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "root");
    rootDir = (dir / "root").string();
    homeDir = rootDir + "/usr/local/zenivolta";
    demoMode = true;
    fs::create_directories(homeDir + "/etc");
    state = State{};
  }
  void TearDown() override {
    fs::remove_all(dir);
    rootDir = "/";
    demoMode = false;
  }
  fs::path dir;
};

}  // namespace

TEST_F(DemoSeed, FillsAnEmptyStateAndSavesIt) {
  state.Settings.Email = "kept@example.net";
  demoSeed();

  ASSERT_EQ(state.Sites.size(), 3u);
  EXPECT_EQ(state.Sites[0].Domain, "example.com");
  EXPECT_EQ(state.Sites[1].Domain, "shop.example.com");
  EXPECT_EQ(state.Sites[2].Domain, "api.example.com");
  const Site& d = state.Sites[0];
  EXPECT_EQ(d.SSL, "example.com");
  EXPECT_TRUE(d.RedirectHTTPS && d.Gzip && d.TryIndex && d.AutoSSL);
  EXPECT_EQ(d.MaxBody, 64);
  EXPECT_EQ(state.Sites[2].Mode, SiteMode::proxy);
  EXPECT_EQ(state.Sites[2].PHP, "");
  EXPECT_EQ(state.DBs.size(), 2u);
  EXPECT_EQ(state.FTP.size(), 1u);
  int unread = 0;
  for (auto& n : state.Notices) unread += n.Read ? 0 : 1;
  EXPECT_EQ(unread, 1);
  ASSERT_EQ(state.Certs.size(), 1u);
  double days = state.Certs[0].Expires.since(Time::now()) / 86400;
  EXPECT_GT(days, 73.9);
  EXPECT_LT(days, 74.1);
  EXPECT_EQ(state.Cron[0].Command,
            "/usr/bin/php8.3 /var/www/example/data/www/example.com/cron.php");
  EXPECT_EQ(state.Settings.Email, "kept@example.net");  // other parts untouched

  // The state was saved: a fresh load sees the same records.
  auto back = loadStateText(slurp(homeDir + "/etc/state.json"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Sites.size(), 3u);
  EXPECT_EQ(back->Backups.size(), 2u);
  EXPECT_EQ(back->Backups[1].Size, 536870912);
}

TEST_F(DemoSeed, WritesTheSampleFilesUnderTheScratchRoot) {
  demoSeed();
  for (const char* root :
       {"/var/www/example/data/www/example.com", "/var/www/shop/data/www/shop.example.com",
        "/var/www/example/data/www/api.example.com"}) {
    std::string real = rootDir + root;
    EXPECT_EQ(slurp(real + "/index.php"), "<?php\necho 'Привет';\n") << root;
    EXPECT_EQ(modeOf(real + "/index.php"), 0644u) << root;
    EXPECT_EQ(modeOf(real + "/assets"), 0755u) << root;
  }
  std::string log = slurp(rootDir + "/var/log/zenivolta/sites/example/example.com.access.log");
  std::regex line(
      R"re(^(\S+) - - \[05/Oct/2026:(\d\d):(\d\d):(\d\d) \+0300\] "GET (\S+) (HTTP/\S+)" 200 (\d+) "-" "([^"]+)"$)re");
  std::istringstream in(log);
  std::string l;
  std::vector<std::string> lines;
  while (std::getline(in, l)) lines.push_back(l);
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_EQ(log.back(), '\n');
  std::smatch a, b;
  ASSERT_TRUE(std::regex_match(lines[0], a, line)) << lines[0];
  ASSERT_TRUE(std::regex_match(lines[1], b, line)) << lines[1];
  EXPECT_EQ(a[1], "203.0.113.5");
  EXPECT_EQ(a[5], "/");
  EXPECT_EQ(a[6], "HTTP/2.0");
  EXPECT_EQ(a[7], "5120");
  EXPECT_EQ(a[8], "Mozilla/5.0");
  EXPECT_EQ(b[1], "203.0.113.9");
  EXPECT_EQ(b[5], "/contacts/");
  EXPECT_EQ(b[6], "HTTP/1.1");
  EXPECT_EQ(b[7], "2210");
  EXPECT_EQ(b[8], "curl/8");
  auto secs = [](const std::smatch& x) {
    return std::stoi(x[2]) * 3600 + std::stoi(x[3]) * 60 + std::stoi(x[4]);
  };
  EXPECT_EQ(secs(b) - secs(a), 3);
}

TEST_F(DemoSeed, LeavesAStateWithSitesAlone) {
  demoSeed();
  // The demo user deletes two sites and a notice; a restart must not bring them back.
  state.Sites.resize(1);
  state.Notices.clear();
  ASSERT_TRUE(saveChecked());
  demoSeed();
  EXPECT_EQ(state.Sites.size(), 1u);
  EXPECT_TRUE(state.Notices.empty());

  state = State{};
  Site own;
  own.Domain = "own.example.net";
  state.Sites.push_back(own);
  demoSeed();
  ASSERT_EQ(state.Sites.size(), 1u);
  EXPECT_TRUE(state.Users.empty());
  EXPECT_TRUE(state.DBs.empty());
}
