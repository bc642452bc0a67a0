// The setup command against a scratch root with a recording runner: its printed steps, the
// files it writes, what a failure leaves, a second run, bad words, the firewall and SELinux.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/embedded.h"
#include "core/globals.h"
#include "core/json.h"
#include "core/locks.h"
#include "core/state.h"
#include "support/scratch.h"
#include "system/system.h"

using namespace zv;
namespace fs = std::filesystem;

namespace {

// SetUp writes this as the scratch root's os-release; the SELinux test replaces it with the RHEL
// one below.
const std::string kDebian = "ID=debian\nVERSION_ID=12\nPRETTY_NAME=\"Debian GNU/Linux 12\"\n";
const std::string kRHEL = "ID=almalinux\nID_LIKE=\"rhel centos fedora\"\nVERSION_ID=9\n";

// Fixture for running the whole setup in a scratch root. Commands go to the recording runner,
// whose answers come from the members below. They are read at the moment of each call, so a test
// may change them after SetUp but has to do so before setup().
class Setup : public zv::testing::ScratchRoot {
 protected:
  Setup() : ScratchRoot("setup") {}
  std::string oldPath;
  // By default neither firewall is active, so a test that expects firewall rules has to switch one
  // on.
  std::string ufwStatus = "Status: inactive";
  std::string fwState = "not running";
  // An answer from here counts only if it has an error or some output. An empty RunResult means no
  // opinion, and the fixture's own answers follow.
  std::function<RunResult(const Cmd&)> extra;  // a test's own answers first

  void SetUp() override {
    ScratchRoot::SetUp();
    // Kept so that TearDown can put it back; PATH belongs to the whole process, not to one test.
    oldPath = getenv("PATH");
    // have() looks at the real PATH: these names exist, nothing is ever started.
    fs::create_directories(dir / "bin");
    for (const char* p : {"pure-pw", "ufw", "firewall-cmd", "getenforce"}) {
      std::ofstream(dir / "bin" / p) << "#!/bin/sh\n";
      fs::permissions(dir / "bin" / p, fs::perms(0755));
    }
    // PATH is replaced, not extended, so a search of it finds these four names and nothing else
    // that the machine happens to have installed.
    setenv("PATH", (dir / "bin").c_str(), 1);
    // This differs from the default ":3333", so the rendered unit has to carry a -listen flag,
    // while the firewall port stays 3333.
    listenAddr = "127.0.0.1:3333";
    put("/etc/os-release", kDebian);
    put("/usr/sbin/named", "");
    // With this file and the pool folder below, PHP 8.2 looks already installed to the setup.
    put("/usr/sbin/php-fpm8.2", "");
    fs::create_directories(at("/etc/php/8.2/fpm/pool.d"));
    fs::create_directories(fs::path(homeDir) / "www/phpmyadmin");
    std::ofstream(fs::path(homeDir) / "www/phpmyadmin/index.php") << "<?php\n";
    answer = [this](const Cmd& c) {
      if (extra) {
        RunResult r = extra(c);
        if (r.err || !r.out.empty()) return r;
      }
      RunResult r;
      // A command that matches neither line gets an empty result without an error, so it passes as
      // a success that printed nothing.
      if (c.program == "ufw" && !c.args.empty() && c.args[0] == "status") r.out = ufwStatus;
      if (c.program == "firewall-cmd" && !c.args.empty() && c.args[0] == "--state") r.out = fwState;
      return r;
    };
  }
  void TearDown() override {
    setenv("PATH", oldPath.c_str(), 1);
    // listenAddr is a global, and a value left over from here would reach the tests that run later
    // in the same process.
    listenAddr = ":3333";
    ScratchRoot::TearDown();
  }
  // systemd's own sign that it is the running init is this directory. A test that does not call
  // this behaves like a machine without systemd.
  void systemd() { fs::create_directories(at("/run/systemd/system")); }

  // Runs the setup, returning what it printed.
  std::string setup(const std::string& word, Status* result = nullptr) {
    ::testing::internal::CaptureStdout();
    // Stdout stays captured until the next line, so nothing between the two calls may leave the
    // function early.
    Status s = runSetup(word);
    std::string out = ::testing::internal::GetCapturedStdout();
    if (result) *result = s;
    return out;
  }
  // A missing file reads as empty text, so a failed comparison may mean that the file was never
  // written.
  std::string file(const std::string& sys) {
    std::ifstream f(at(sys), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // SIZE_MAX stands for "not found" and is larger than any index. In an EXPECT_LT a missing left
  // side therefore fails, but a missing right side would pass, so the right side has to be checked
  // for presence separately.
  size_t indexOf(const std::vector<std::string>& v, const std::string& line) {
    for (size_t i = 0; i < v.size(); i++)
      if (v[i] == line) return i;
    return SIZE_MAX;
  }
};

TEST_F(Setup, CleanRunWithSystemd) {
  systemd();
  // With ufw active the firewall step has rules to add; the other tests of the whole setup leave
  // it inactive.
  ufwStatus = "Status: active";
  // The running panel changed the state after this command loaded it.
  mustLoad();
  {
    // Written straight to disk, behind the state already in memory. If the setup saved its own
    // older copy whole, this address would be lost.
    State other;
    other.Settings.Email = "admin@example.com";
    std::ofstream(fs::path(homeDir) / "etc/state.json") << toJSON(other);
  }
  Status st;
  std::string out = setup("8.2", &st);
  ASSERT_TRUE(st) << st.error().text << "\n" << out;
  EXPECT_EQ(out,
            "  • nginx… готово\n"
            "  • каталоги и ротация журналов… готово\n"
            "  • MariaDB… готово\n"
            "  • FTP (pure-ftpd)… готово\n"
            "  • DNS-сервер BIND… готово\n"
            "  • cron… готово\n"
            "  • PHP 8.2 (несколько минут)… готово\n"
            "  • phpMyAdmin… готово\n"
            "  • файрвол… готово\n"
            "  • служба zenivolta… готово\n");
  // The nginx settings are the embedded template copied byte for byte.
  EXPECT_EQ(file("/etc/nginx/conf.d/zenivolta.conf"), *embeddedFile("templates/nginx-global.conf"));
  EXPECT_EQ(file("/etc/tmpfiles.d/zenivolta.conf"),
            "d /run/zenivolta-php 0755 root root -\n"
            "d /var/log/zenivolta 0755 root root -\n"
            "d /var/log/zenivolta/sites 0755 root root -\n");
  EXPECT_NE(file("/etc/logrotate.d/zenivolta").find("    rotate 14\n"), std::string::npos);
  std::string unit = file("/etc/systemd/system/zenivolta.service");
  // The scratch home is not the default one, so -home appears as well as -listen.
  EXPECT_NE(unit.find("ExecStart=" + homeDir + "/zenivolta -home " + homeDir +
                      " -listen 127.0.0.1:3333\n"),
            std::string::npos)
      << unit;
  for (const char* d : {"/etc/nginx/zenivolta/vhosts",
                        "/var/www/zenivolta-acme/.well-known/acme-challenge", "/run/zenivolta-php"})
    EXPECT_TRUE(fs::is_directory(at(d))) << d;
  struct stat sb {};
  ASSERT_EQ(stat(at("/var/backups/zenivolta").c_str(), &sb), 0);
  // Backups may hold private data, so the folder must be closed to everyone but its owner.
  EXPECT_EQ(sb.st_mode & 0777, 0700u);

  auto all = lines();
  for (const char* c : {"systemctl enable --now nginx", "systemctl enable --now mariadb",
                        "systemctl enable --now cron", "systemctl enable --now php8.2-fpm"})
    EXPECT_NE(indexOf(all, c), SIZE_MAX) << c;
  // PHP 8.2 was already there, installed by other means: it still gets the extensions sites and
  // phpMyAdmin need (mbstring, xml...), before its service is started.
  auto apt = std::find_if(all.begin(), all.end(), [](const std::string& l) {
    // The blanks on both sides of a package name make it match as a whole word, not as the start
    // of a longer name.
    return l.starts_with("apt-get ") && l.find(" install ") != std::string::npos &&
           l.find(" php8.2-mbstring ") != std::string::npos &&
           l.find(" php8.2-xml ") != std::string::npos;
  });
  ASSERT_NE(apt, all.end());
  EXPECT_LT(size_t(apt - all.begin()), indexOf(all, "systemctl enable --now php8.2-fpm"));
  // The whole list is compared, so order and extra rules count too. 3333 comes from listenAddr,
  // and port 53 is opened for both tcp and udp.
  EXPECT_EQ(linesOf("ufw"),
            (std::vector<std::string>{"ufw status", "ufw allow 80/tcp", "ufw allow 443/tcp",
                                      "ufw allow 3333/tcp", "ufw allow 21/tcp", "ufw allow 53/tcp",
                                      "ufw allow 30000:30100/tcp", "ufw allow 53/udp"}));
  // The panel's own service comes last, in this order.
  std::vector<std::string> tail(all.end() - 3, all.end());
  // systemd has to read the new unit before it can be enabled, and restart makes a panel that is
  // already running take up the new unit too.
  EXPECT_EQ(tail, (std::vector<std::string>{"systemctl daemon-reload", "systemctl enable zenivolta",
                                            "systemctl restart zenivolta"}));
  // The state on disk: the other panel's change kept, the default PHP set.
  auto saved = loadStateText(readFileRaw(homeDir + "/etc/state.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Settings.Email, "admin@example.com");
  EXPECT_EQ(saved->Settings.DefaultPHP, "8.2");
}

TEST_F(Setup, SecondRunRewritesNothing) {
  systemd();
  Status st;
  setup("none", &st);
  ASSERT_TRUE(st) << st.error().text;
  const char* files[] = {"/etc/nginx/conf.d/zenivolta.conf", "/etc/tmpfiles.d/zenivolta.conf",
                         "/etc/logrotate.d/zenivolta", "/etc/systemd/system/zenivolta.service"};
  // The inode and the modification time together catch both ways of rewriting: a replacement by
  // rename changes the inode, and a write in place changes the time.
  std::vector<std::pair<ino_t, int64_t>> before;
  for (const char* f : files) {
    struct stat sb {};
    ASSERT_EQ(stat(at(f).c_str(), &sb), 0) << f;
    // Seconds and nanoseconds are joined into one number: 2 s and 5 ns become 2000000005.
    before.emplace_back(sb.st_ino, sb.st_mtim.tv_nsec + sb.st_mtim.tv_sec * 1000000000ll);
  }
  std::string out = setup("none", &st);
  ASSERT_TRUE(st) << st.error().text;
  for (size_t i = 0; i < std::size(files); i++) {
    struct stat sb {};
    ASSERT_EQ(stat(at(files[i]).c_str(), &sb), 0);
    EXPECT_EQ(sb.st_ino, before[i].first) << files[i];
    EXPECT_EQ(sb.st_mtim.tv_nsec + sb.st_mtim.tv_sec * 1000000000ll, before[i].second) << files[i];
  }
  // The word "none" leaves the PHP and phpMyAdmin steps out altogether; they are not even printed
  // as skipped.
  EXPECT_EQ(out.find("PHP"), std::string::npos) << out;
  EXPECT_EQ(out.find("phpMyAdmin"), std::string::npos) << out;
}

TEST_F(Setup, BadWordsChangeNothing) {
  for (std::string w : {"9.9", "", "8", "8.2 ", "None", "8.2;reboot", "../../etc"}) {
    Status st;
    std::string out = setup(w, &st);
    ASSERT_FALSE(st) << w;
    EXPECT_TRUE(st.error().text.starts_with("неизвестная версия PHP «" + w + "»"))
        << st.error().text;
    // No step line was printed, so the word was refused before the first step began.
    EXPECT_EQ(out, "") << w;
  }
  // Checked once after the loop, because the record still holds the commands of all the words
  // tried.
  EXPECT_TRUE(lines().empty());
  EXPECT_FALSE(fs::exists(at("/etc/nginx")));
  EXPECT_FALSE(fs::exists(at("/var/backups")));
}

// A failed step is printed under its name and collected; the following steps still run, and
// the panel's own service is left alone.
TEST_F(Setup, FailedStepsAreCollectedAndTheUnitIsLeftAlone) {
  systemd();
  extra = [](const Cmd& c) {
    // Only the configuration check fails; the empty result for other commands hands them on to the
    // fixture's answers.
    if (c.program == "nginx" && c.args == std::vector<std::string>{"-t"})
      return zv::testing::ScratchRoot::failed("nginx", "nginx: [emerg] unexpected \"}\"");
    return RunResult{};
  };
  Status st;
  std::string out = setup("none", &st);
  ASSERT_FALSE(st);
  EXPECT_TRUE(out.starts_with("  • nginx… ошибка\n    nginx: exit status 1\n")) << out;
  EXPECT_NE(out.find("  • cron… готово\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  • файрвол… готово\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("служба zenivolta"), std::string::npos) << out;
  // The first "nginx" is the name of the step, the second comes from the error of the command
  // itself.
  EXPECT_TRUE(st.error().text.starts_with("nginx: nginx: exit status 1")) << st.error().text;
  // The refused settings file is not left behind for the next reload to trip over.
  EXPECT_FALSE(fs::exists(at("/etc/nginx/conf.d/zenivolta.conf")));
  EXPECT_TRUE(linesOf("systemctl daemon-reload").empty());
  EXPECT_FALSE(fs::exists(at("/etc/systemd/system/zenivolta.service")));
}

// A unit without Restart= gets the drop-in before it is enabled; one that restarts already, a
// one-shot one, one generated from an init script and an unknown one are left as they are.
TEST_F(Setup, ServicesWithoutRestartGetADropIn) {
  struct Case {
    const char* show;  // what systemctl show answers for nginx.service
    bool dropIn;
  } cases[] = {
      {"LoadState=loaded\nRestart=no\nType=forking\nSourcePath=", true},
      {"LoadState=loaded\nRestart=on-failure\nType=forking\nSourcePath=", false},
      {"LoadState=loaded\nRestart=on-abort\nType=notify\nSourcePath=", false},
      {"LoadState=loaded\nRestart=no\nType=oneshot\nSourcePath=", false},
      {"LoadState=loaded\nRestart=no\nType=forking\nSourcePath=/etc/init.d/nginx", false},
      {"LoadState=not-found\nRestart=no\nType=simple\nSourcePath=", false},
  };
  const std::string dropIn = "/etc/systemd/system/nginx.service.d/zenivolta-restart.conf";
  for (const auto& c : cases) {
    // Every case needs an empty scratch root, or a drop-in written by the first case would still
    // be there for the ones that must not have it. The test framework's own SetUp and TearDown
    // enclose these pairs, so the calls stay balanced.
    TearDown();
    SetUp();
    systemd();
    // Set again for each case, since the lambda refers to the current row.
    extra = [&](const Cmd& cmd) {
      RunResult r;
      if (cmd.program == "systemctl" && !cmd.args.empty() && cmd.args[0] == "show" &&
          cmd.args.back() == "nginx.service")
        r.out = c.show;
      return r;
    };
    Status st;
    std::string out = setup("none", &st);
    ASSERT_TRUE(st) << c.show << "\n" << out;
    auto all = lines();
    size_t enable = indexOf(all, "systemctl enable --now nginx");
    ASSERT_NE(enable, SIZE_MAX) << c.show;
    if (c.dropIn) {
      EXPECT_EQ(file(dropIn),
                "# Added by zenivolta setup: the distribution's unit does not restart this "
                "service.\n[Service]\nRestart=on-failure\nRestartSec=2s\n");
      // systemd reads the drop-in before the unit is started.
      size_t reload = indexOf(all, "systemctl daemon-reload");
      // This is the first reload in the record. Had there been none, SIZE_MAX would fail the
      // comparison.
      EXPECT_LT(reload, enable) << c.show;
    } else {
      EXPECT_FALSE(fs::exists(at(dropIn))) << c.show;
    }
  }
}

// systemd refusing to read the drop-in takes it back and stops the nginx step.
TEST_F(Setup, ADropInSystemdCannotReadIsTakenBack) {
  systemd();
  // Two answers work together: the first makes nginx need a drop-in, the second makes the reload
  // that follows it fail.
  extra = [](const Cmd& cmd) {
    RunResult r;
    if (cmd.program == "systemctl" && !cmd.args.empty() && cmd.args[0] == "show" &&
        cmd.args.back() == "nginx.service")
      r.out = "LoadState=loaded\nRestart=no\nType=forking\nSourcePath=";
    if (cmd.program == "systemctl" && cmd.args == std::vector<std::string>{"daemon-reload"})
      return zv::testing::ScratchRoot::failed("systemctl", "Failed to reload daemon");
    return r;
  };
  Status st;
  std::string out = setup("none", &st);
  ASSERT_FALSE(st);
  EXPECT_TRUE(out.starts_with("  • nginx… ошибка\n")) << out;
  EXPECT_FALSE(fs::exists(at("/etc/systemd/system/nginx.service.d/zenivolta-restart.conf")));
  // The step ends at the failed reload, so nginx is not enabled after it.
  EXPECT_EQ(indexOf(lines(), "systemctl enable --now nginx"), SIZE_MAX);
}

TEST_F(Setup, WithoutSystemdTheUnitIsSaidToBeSkipped) {
  Status st;
  std::string out = setup("none", &st);
  // A skipped service step is not a failure: the command still succeeds and only says so in its
  // output.
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_NE(out.find("  • служба zenivolta… пропущено: systemd не найден, служба zenivolta не "
                     "установлена\n"),
            std::string::npos)
      << out;
  EXPECT_FALSE(fs::exists(at("/etc/systemd/system/zenivolta.service")));
  EXPECT_TRUE(linesOf("systemctl").empty());
}

// The unit starts the home directory's program: a packaged panel (in /usr/sbin) gets a link
// there; a program the administrator put there stays; a link left by a removed package is renewed.
TEST_F(Setup, HomeProgramLeadsToThisProgram) {
  const fs::path own = fs::path(homeDir) / "zenivolta";
  // In a test run this program is the test binary, so the link has to lead to that file.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  struct Case {
    std::string name;
    std::function<void()> before;
    std::function<void()> check;
  };
  const std::vector<Case> cases = {
      {"missing", [] {},
       [&] {
         // symlink_status looks at the link itself; plain status would follow it and report the
         // target.
         ASSERT_TRUE(fs::is_symlink(fs::symlink_status(own)));
         EXPECT_EQ(fs::read_symlink(own), self);
       }},
      {"dangling link", [&] { fs::create_symlink("/usr/sbin/zenivolta-removed", own); },
       [&] { EXPECT_EQ(fs::read_symlink(own), self); }},
      {"administrator's own program",
       [&] {
         std::ofstream(own) << "#!/bin/sh\n";
         fs::permissions(own, fs::perms(0755));
       },
       [&] {
         EXPECT_FALSE(fs::is_symlink(fs::symlink_status(own)));
         std::ifstream f(own);
         std::string first;
         std::getline(f, first);
         EXPECT_EQ(first, "#!/bin/sh");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Removes what the previous case left. For a link this takes away the link and not its target,
    // so the running test binary is not touched.
    fs::remove(own, ec);
    fs::create_directories(homeDir);
    c.before();
    Status st;
    std::string out = setup("none", &st);
    ASSERT_TRUE(st) << st.error().text << "\n" << out;
    c.check();
  }
}

TEST_F(Setup, FirewallFollowsTheActiveOneInAnyLocale) {
  struct Case {
    std::string ufw, fw;
    std::vector<std::string> want;
  };
  // Permanent rules reach the running firewall only with the reload, so that has to come last.
  const std::vector<std::string> fwRules = {"firewall-cmd --permanent --add-port=80/tcp",
                                            "firewall-cmd --permanent --add-port=443/tcp",
                                            "firewall-cmd --permanent --add-port=3333/tcp",
                                            "firewall-cmd --permanent --add-port=21/tcp",
                                            "firewall-cmd --permanent --add-port=53/tcp",
                                            "firewall-cmd --permanent --add-port=30000-30100/tcp",
                                            "firewall-cmd --permanent --add-port=53/udp",
                                            "firewall-cmd --reload"};
  // "not running" contains the word "running", so looking for that word inside the text would take
  // a stopped firewalld for an active one. The trailing newline in the second row must not matter
  // either.
  const std::vector<Case> cases = {
      {"Status: inactive", "not running", {}},
      {"Status: inactive", "running\n", fwRules},
      {"Status: active\n\nTo Action From", "running", {"ufw allow 80/tcp"}},  // ufw first
  };
  for (const auto& c : cases) {
    ufwStatus = c.ufw;
    fwState = c.fw;
    // Drops the commands recorded for the previous case, so that got holds only this one's.
    take();
    setupFirewall();
    std::vector<std::string> got;
    for (auto& l : lines())
      if (l != "ufw status" && l != "firewall-cmd --state") got.push_back(l);
    // A single expected line is compared with the first command only; here it is enough to show
    // that ufw was chosen although firewalld runs too.
    if (c.want.size() == 1) {
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.front(), c.want.front());
    } else {
      EXPECT_EQ(got, c.want) << c.ufw << " / " << c.fw;
    }
  }
  // The probes read the programs' untranslated words.
  std::scoped_lock lk(recMu);
  for (const auto& r : recorded) {
    if (r.line == "ufw status" || r.line == "firewall-cmd --state") {
      EXPECT_NE(std::find(r.env.begin(), r.env.end(), "LC_ALL=C"), r.env.end()) << r.line;
    }
  }
}

TEST_F(Setup, SELinuxGetsTheHomeAsAnArgument) {
  put("/etc/os-release", kRHEL);
  extra = [](const Cmd& c) {
    RunResult r;
    if (c.program == "getenforce") r.out = "Enforcing\n";
    return r;
  };
  Status st;
  std::string out = setup("none", &st);
  EXPECT_NE(out.find("  • SELinux… готово\n"), std::string::npos) << out;
  std::scoped_lock lk(recMu);
  bool homeRule = false;
  for (const auto& r : recorded) {
    // For a shell run with -c, args[1] is the script, args[2] its $0 and args[3] its $1. Passed as
    // $1, the home path is never parsed as shell text, so a blank or a quote in it cannot change
    // the script.
    if (r.args.size() >= 2 && r.args[0] == "-c") {
      EXPECT_EQ(r.args[1].find(homeDir), std::string::npos) << "home inside a script: " << r.line;
    }
    if (r.args.size() == 4 && r.args[0] == "-c" && r.args[3] == homeDir + "/www") homeRule = true;
  }
  EXPECT_TRUE(homeRule);
  bool restorecon = false, port = false;
  for (const auto& r : recorded) {
    // The flags gather over all records, so both commands must have run, in whichever order.
    restorecon = restorecon || r.line == "restorecon -R /var/www " + homeDir + "/www";
    port = port || r.line == "semanage port -a -t http_port_t -p tcp 8088";
  }
  EXPECT_TRUE(restorecon && port);
}

}  // namespace
