/*
 * Checks how the panel drives the operating system: service control, package installation, OS
 * detection, PHP path names and the notice list. No real service or package command has to run,
 * because setRunner puts a fake in place of command execution and the tests compare the command
 * lines it receives. The code under test reads process-wide globals such as osInfo, demoMode,
 * rootDir and state, so a test sets the ones it needs first and puts back what could disturb later
 * tests.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include "core/files.h"
#include "core/globals.h"
#include "core/locks.h"
#include "core/notices.h"
#include "core/os.h"
#include "core/phpnames.h"
#include "core/run.h"
#include "core/state.h"

using namespace zv;
namespace fs = std::filesystem;

namespace {

// Records every command line; the ones listed in `failing` fail, `outputs` gives output.
struct Recorder {
  // Command lines are the program and its arguments joined with single blanks, and `failing` and
  // `outputs` are looked up by that exact text. An argument that contains blanks therefore can't
  // be told apart from several arguments.
  std::vector<std::string> lines;
  std::set<std::string> failing;
  std::map<std::string, std::string> outputs;
  Recorder() {
    // The runner holds a pointer to this object, so a Recorder must stay where it was built, and
    // the destructor has to remove the runner before the pointer dangles. As removal sets the
    // runner to null, two Recorders should not be alive at once.
    setRunner([this](const Cmd& c) {
      std::string line = c.program;
      for (auto& a : c.args) line += " " + a;
      lines.push_back(line);
      RunResult r;
      // Output is set whether or not the command is listed as failing, so a case can combine both,
      // as the "activating" state of a service does.
      if (auto it = outputs.find(line); it != outputs.end()) r.out = it->second;
      if (failing.count(line)) r.err = Error{c.program + ": exit status 1\n", false, nullptr};
      return r;
    });
  }
  ~Recorder() { setRunner(nullptr); }
};

// Starting from a fresh OSInfo keeps fields set by an earlier test from leaking in. The family
// must be a name that OSFamily knows, because the lookup result is dereferenced without a check.
void setOS(const std::string& family, bool systemd) {
  osInfo = OSInfo{};
  osInfo.Family = *enumFrom<OSFamily>(family);
  osInfo.Systemd = systemd;
}

using Lines = std::vector<std::string>;

}  // namespace

// The verbs map straight to systemctl with two twists: enable also starts the service through
// --now, and a reload of lsws is turned into a restart.
TEST(Service, WithSystemd) {
  setOS("debian", true);
  struct {
    const char* verb;
    const char* name;
    Lines want;
  } cases[] = {
      {"enable", "nginx", {"systemctl enable --now nginx"}},
      {"reload", "nginx", {"systemctl reload nginx"}},
      {"reload", "lsws", {"systemctl restart lsws"}},
      {"stop", "php8.3-fpm", {"systemctl stop php8.3-fpm"}},
      {"restart", "mariadb", {"systemctl restart mariadb"}},
      {"start", "named", {"systemctl start named"}},
      {"stop", "lsws", {"systemctl stop lsws"}},
  };
  for (auto& c : cases) {
    Recorder rec;
    EXPECT_TRUE(service(enumFrom<ServiceVerb>(c.verb).value(), c.name));
    EXPECT_EQ(rec.lines, c.want) << c.verb << " " << c.name;
  }
}

// Without systemd each service has its own way of being controlled, and a reload may fall back to
// a start. If "nginx -s reload" fails, plain "nginx" is run, and its success makes the whole call
// succeed. For PHP a reload kills the master process and starts a new one, and a reload of mariadb
// or postfix runs no command and still succeeds.
TEST(Service, WithoutSystemd) {
  struct {
    const char* family;
    const char* verb;
    const char* name;
    // Command lines that the fake runner lets fail in this case, which steers service() into its
    // fallback steps.
    std::set<std::string> failing;
    Lines want;
  } cases[] = {
      {"debian", "reload", "nginx", {}, {"nginx -s reload"}},
      {"debian", "reload", "nginx", {"nginx -s reload"}, {"nginx -s reload", "nginx"}},
      {"debian", "start", "nginx", {}, {"nginx"}},
      {"debian", "stop", "nginx", {}, {"nginx -s quit"}},
      {"debian", "enable", "lsws", {}, {"/usr/local/lsws/bin/lswsctrl start"}},
      {"debian", "reload", "lsws", {}, {"/usr/local/lsws/bin/lswsctrl restart"}},
      {"debian", "stop", "php8.3-fpm", {}, {"pkill -f php-fpm: master process.*/etc/php/8.3/fpm"}},
      {"debian",
       "restart",
       "php8.3-fpm",
       {},
       {"pkill -f php-fpm: master process.*/etc/php/8.3/fpm", "/usr/sbin/php-fpm8.3 -D"}},
      {"rhel",
       "reload",
       "php83-php-fpm",
       {},
       {"pkill -f php-fpm: master process.*/etc/opt/remi/php83",
        "/opt/remi/php83/root/usr/sbin/php-fpm -D"}},
      {"debian", "reload", "mariadb", {}, {}},
      {"debian", "stop", "cron", {}, {"pkill -x cron"}},
      {"rhel", "restart", "crond", {}, {"bash -c pgrep -x crond >/dev/null || crond"}},
      {"debian", "stop", "pure-ftpd-mysql", {}, {"pkill -x pure-ftpd"}},
      {"debian",
       "restart",
       "pure-ftpd",
       {"pkill -x pure-ftpd"},
       {"pkill -x pure-ftpd", "bash -c /usr/sbin/pure-ftpd-wrapper >/dev/null 2>&1 &"}},
      {"rhel",
       "start",
       "pure-ftpd",
       {},
       {"pkill -x pure-ftpd", "bash -c pure-ftpd /etc/pure-ftpd/pure-ftpd.conf &"}},
      {"debian", "stop", "named", {}, {"rndc stop"}},
      {"debian", "reload", "named", {"rndc reload"}, {"rndc reload", "named -u bind"}},
      {"rhel", "reload", "named", {"rndc reload"}, {"rndc reload", "named -u named"}},
      {"debian", "stop", "apache2", {}, {"apache2ctl -k stop"}},
      // graceful worked but nothing runs afterwards: start it
      {"rhel",
       "reload",
       "httpd",
       {"pgrep -f /usr/sbin/httpd"},
       {"httpd -k graceful", "pgrep -f /usr/sbin/httpd", "httpd -k start"}},
      {"debian",
       "reload",
       "apache2",
       {},
       {"apache2ctl -k graceful", "pgrep -f apache2 -k|/usr/sbin/apache2"}},
      {"debian", "reload", "postfix", {}, {}},
  };
  for (auto& c : cases) {
    setOS(c.family, false);
    Recorder rec;
    rec.failing = c.failing;
    auto st = service(enumFrom<ServiceVerb>(c.verb).value(), c.name);
    EXPECT_EQ(rec.lines, c.want) << c.family << " " << c.verb << " " << c.name;
    // The result is that of the last command run.
    bool lastFailed = !rec.lines.empty() && c.failing.count(rec.lines.back());
    // An earlier failure is forgiven: when pure-ftpd restarts, pkill fails because nothing was
    // running, but the start that follows decides the result. With no command run at all the
    // result is success.
    EXPECT_EQ(bool(st), !lastFailed) << c.verb << " " << c.name;
  }
}

TEST(Service, MariadbStartScriptAndStopTool) {
  setOS("debian", false);
  Recorder rec;
  ASSERT_TRUE(service(ServiceVerb::start, "mariadb"));
  ASSERT_EQ(rec.lines.size(), 1u);
  // The script creates the system tables just when the data directory lacks them, so starting an
  // existing server does not initialise it again.
  EXPECT_TRUE(
      rec.lines[0].starts_with("bash -c [ -d /var/lib/mysql/mysql ] || (mariadb-install-db"));
  // The server is left running in the background, so the shell would return at once; the sleep
  // gives it time to come up before service() reports back.
  EXPECT_TRUE(rec.lines[0].ends_with("(nohup mysqld_safe >/dev/null 2>&1 &) ; sleep 4"));
  rec.lines.clear();
  ASSERT_TRUE(service(ServiceVerb::stop, "mariadb"));
  ASSERT_EQ(rec.lines.size(), 1u);
  // Either tool name is accepted, so the test does not depend on which one the code picks on this
  // machine.
  EXPECT_TRUE(rec.lines[0] == "mariadb-admin shutdown" || rec.lines[0] == "mysqladmin shutdown");
}

TEST(Service, ActiveState) {
  demoMode = true;
  {
    Recorder rec;
    EXPECT_TRUE(serviceActive("anything"));
    EXPECT_TRUE(rec.lines.empty());
  }
  // The flag is global, so leaving it on would make the checks below, and later tests in the same
  // process, skip their commands.
  demoMode = false;

  setOS("debian", true);
  {
    Recorder rec;
    rec.outputs["systemctl is-active nginx"] = "active";
    // A unit that is still starting does not count as active: the answer must be "active", and
    // systemctl reports the other states with a failing exit status as well.
    rec.outputs["systemctl is-active mariadb"] = "activating";
    rec.failing = {"systemctl is-active mariadb"};
    EXPECT_TRUE(serviceActive("nginx"));
    EXPECT_FALSE(serviceActive("mariadb"));
    EXPECT_FALSE(serviceActive("dovecot"));  // empty output
  }
  setOS("rhel", false);
  // Without systemd the state comes from pgrep -f, which matches a regular expression against the
  // full command line. That is why the parenthesis in the pure-ftpd pattern is escaped and the
  // cron pattern is tied to the start of the line.
  struct {
    const char* name;
    const char* pattern;
  } cases[] = {
      {"nginx", "nginx: master"},
      {"mariadb", "mariadbd|mysqld"},
      {"cron", "^cron"},
      {"pure-ftpd", "pure-ftpd \\("},
      {"php83-php-fpm", "php-fpm: master process.*/etc/opt/remi/php83"},
      {"postfix", "postfix"},
  };
  for (auto& c : cases) {
    Recorder rec;
    EXPECT_TRUE(serviceActive(c.name));
    EXPECT_EQ(rec.lines, Lines{std::string("pgrep -f ") + c.pattern});
    // The line just recorded is reused as the failing one, so the second call runs the same pgrep
    // without a match and must report the service as inactive.
    rec.failing = {rec.lines[0]};
    EXPECT_FALSE(serviceActive(c.name));
  }
}

TEST(Packages, InstallOnBothFamilies) {
  Cmd seen;
  // Keeps the whole last command and not just its text, because the time limit is checked too. The
  // runner refers to the local `seen`, so it has to be removed before the test returns.
  setRunner([&](const Cmd& c) {
    seen = c;
    return RunResult{};
  });
  setOS("rhel", true);
  ASSERT_TRUE(pkgInstall({"httpd"}));
  EXPECT_EQ(seen.program, "dnf");
  EXPECT_EQ(seen.args, (Lines{"install", "-y", "httpd"}));
  EXPECT_EQ(seen.limit, std::chrono::minutes(30));
  setOS("debian", true);
  ASSERT_TRUE(pkgInstall({"nginx", "certbot"}));
  EXPECT_EQ(seen.program, "apt-get");
  // apt waits for dpkg's lock (another install running) instead of failing at once
  EXPECT_EQ(seen.args, (Lines{"-o", "DPkg::Lock::Timeout=300", "install", "-y",
                              "--no-install-recommends", "nginx", "certbot"}));
  EXPECT_EQ(seen.limit, std::chrono::minutes(30));
  setRunner([&](const Cmd& c) {
    RunResult r;
    r.err = Error{"apt-get: exit status 100\nE: Unable to locate package x", false, nullptr};
    return r;
  });
  auto st = pkgInstall({"x"});
  ASSERT_FALSE(st);
  // The package manager's message has to reach the caller unchanged, including the second line
  // that names the missing package.
  EXPECT_EQ(st.error().text, "apt-get: exit status 100\nE: Unable to locate package x");
  setRunner(nullptr);
}

TEST(Packages, RemoveOnBothFamilies) {
  Recorder rec;
  setOS("rhel", true);
  ASSERT_TRUE(pkgRemove({"php82-php-fpm", "php82-php-cli"}));
  setOS("debian", true);
  ASSERT_TRUE(pkgRemove({"php8.2-fpm"}));
  // On Debian removal is a purge, which drops the package's configuration files as well, whereas
  // dnf gets a plain remove. The wait for dpkg's lock applies to removal just as it does to
  // installation.
  EXPECT_EQ(rec.lines, (Lines{"dnf remove -y php82-php-fpm php82-php-cli",
                              "apt-get -o DPkg::Lock::Timeout=300 purge -y php8.2-fpm"}));
  rec.failing.insert("apt-get -o DPkg::Lock::Timeout=300 purge -y gone");
  auto st = pkgRemove({"gone"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "apt-get: exit status 1\n");
}

// Two installers never run the package manager at once: pkgInstall and pkgRemove take the
// package lock themselves, and a holder of the lock passes it on instead of waiting for itself.
TEST(Packages, RunUnderThePackageLock) {
  // Asked from another thread: a thread may not probe a mutex it holds itself.
  auto lockHeld = [] {
    // The probe takes the mutex and releases it on the same helper thread, as a mutex requires. It
    // returns true when somebody else holds it, and get() waits for the answer, so the probe has
    // finished before the fake command returns.
    return std::async(std::launch::async,
                      [] {
                        if (!pkgMu.try_lock()) return true;
                        pkgMu.unlock();
                        return false;
                      })
        .get();
  };
  std::vector<bool> held;
  setRunner([&](const Cmd&) {
    held.push_back(lockHeld());
    return RunResult{};
  });
  setOS("debian", true);
  ASSERT_TRUE(pkgInstall({"certbot"}));
  ASSERT_TRUE(pkgRemove({"certbot"}));
  {
    // With the lock already held here, the calls take the overloads that accept it. The plain
    // forms would lock pkgMu a second time on the same thread.
    PkgLock lock;
    ASSERT_TRUE(pkgInstall(lock, {"apache2"}));
    ASSERT_TRUE(pkgRemove(lock, {"apache2"}));
    ASSERT_TRUE(pkgUpdate(lock));
  }
  setRunner(nullptr);
  // One entry for each command: two from calls that lock for themselves and three from calls under
  // the holder's lock. The check after it shows that the lock is free again once the holder has
  // gone.
  EXPECT_EQ(held, (std::vector<bool>{true, true, true, true, true}));
  EXPECT_FALSE(lockHeld());
}

// In demo mode no package manager runs, whether quiet or watched live.
TEST(Packages, DemoRunsNothing) {
  demoMode = true;
  std::string live;
  // A runner that is reached at all fails the test, so demo mode has to be decided before a
  // command is handed to the runner.
  setRunner([](const Cmd&) -> RunResult {
    ADD_FAILURE() << "a command ran in demo mode";
    return {};
  });
  EXPECT_TRUE(pkgInstall({"nginx"}));
  EXPECT_TRUE(pkgRemove({"nginx"}));
  // The last argument asks for the live form, whose apt options differ from the quiet one: it
  // waits 60 seconds for dpkg's lock and not 300, and adds download timeouts. In demo mode the
  // sink receives the command line as text in place of real output.
  Cmd c = pkgCommand(PkgOp::install, {"nginx"}, true);
  c.sink = [&](std::string_view out) { live += out; };
  EXPECT_TRUE(runCmd(c).ok());
  demoMode = false;
  setRunner(nullptr);
  EXPECT_EQ(live,
            "[demo] apt-get -o Acquire::http::Timeout=20 -o Acquire::https::Timeout=20 -o "
            "Acquire::Retries=1 -o DPkg::Lock::Timeout=60 -o APT::Update::Error-Mode=any install "
            "-y --no-install-recommends nginx\n");
}

// The family comes from ID_LIKE or from a known ID and falls back to debian, so a bare "rocky"
// without ID_LIKE ends up there while "fedora" alone gives rhel. The web user follows the family.
// A repeated key takes its last value, and a line is split at the first "=", so "a=b" survives as
// a value.
TEST(DetectOS, ParsesOSRelease) {
  struct {
    const char* text;
    const char* id;
    const char* version;
    const char* pretty;
    const char* family;
    const char* webUser;
  } cases[] = {
      {"ID=ubuntu\nID_LIKE=debian\nVERSION_ID=\"24.04\"\nPRETTY_NAME=\"Ubuntu 24.04 LTS\"\n",
       "ubuntu", "24.04", "Ubuntu 24.04 LTS", "debian", "www-data"},
      {"ID=\"almalinux\"\nID_LIKE=\"rhel centos fedora\"\nVERSION_ID=\"9.4\"\n", "almalinux", "9.4",
       "", "rhel", "nginx"},
      {"ID=rocky\nVERSION_ID=9\n", "rocky", "9", "", "debian", "www-data"},
      {"ID=fedora\nVERSION_ID=40\n", "fedora", "40", "", "rhel", "nginx"},
      {"# comment\nID=debian\nID=devuan\nPRETTY_NAME=a=b\n", "devuan", "", "a=b", "debian",
       "www-data"},
  };
  for (auto& c : cases) {
    OSInfo o = parseOSRelease(c.text);
    EXPECT_EQ(o.ID, c.id) << c.text;
    EXPECT_EQ(o.Version, c.version) << c.text;
    EXPECT_EQ(o.Pretty, c.pretty) << c.text;
    EXPECT_EQ(enumString(o.Family), c.family) << c.text;
    EXPECT_EQ(o.WebUser, c.webUser) << c.text;
  }
}

// apt sources name the release by its code name; os-release may quote a value either way.
TEST(DetectOS, CarriesTheCodeName) {
  // Double quotes, single quotes and no quotes give the same value, and a release without the key
  // has an empty code name.
  struct {
    const char *text, *codename;
  } cases[] = {
      {"ID=debian\nVERSION_CODENAME=bookworm\n", "bookworm"},
      {"ID=ubuntu\nVERSION_CODENAME=\"noble\"\n", "noble"},
      {"ID=ubuntu\nVERSION_CODENAME='jammy'\nPRETTY_NAME='Ubuntu 22.04'\n", "jammy"},
      {"ID=rocky\nVERSION_ID=\"9.4\"\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parseOSRelease(c.text).Codename, c.codename) << c.text;
  EXPECT_EQ(parseOSRelease("PRETTY_NAME='Ubuntu 22.04'\n").Pretty, "Ubuntu 22.04");
}

TEST(DetectOS, ReadsTheFileUnderTheRootAndKeepsDefaultsWithoutIt) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // directory; removing it first clears what an aborted run may have left.
  fs::path root = fs::temp_directory_path() / ("zv-os-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "etc");
  rootDir = root.string();
  detectOS();
  // There is no os-release under this root yet, so the built-in defaults show. Systemd is off
  // because run/systemd/system, the directory that marks a running systemd, does not exist either.
  EXPECT_EQ(osInfo.Pretty, "Debian (demo)");
  EXPECT_FALSE(osInfo.Systemd);
  std::ofstream(root / "etc/os-release") << "ID=centos\nPRETTY_NAME=\"CentOS Stream 9\"\n";
  fs::create_directories(root / "run/systemd/system");
  detectOS();
  EXPECT_EQ(osInfo.Family, OSFamily::rhel);
  EXPECT_EQ(osInfo.Pretty, "CentOS Stream 9");
  EXPECT_TRUE(osInfo.Systemd);
  demoMode = true;
  detectOS();
  // Demo mode wins over the files: the root still describes CentOS, yet the result is the Debian
  // family.
  EXPECT_EQ(osInfo.Family, OSFamily::debian);
  EXPECT_TRUE(osInfo.Systemd);
  demoMode = false;
  // File access under the panel's root follows this global, so it must point back to the real root
  // before the scratch directory goes away.
  rootDir = "/";
  fs::remove_all(root);
}

// Debian names keep the dot of the version ("php8.3-fpm"), while the Remi packages on the rhel
// family drop it ("php83-php-fpm").
TEST(PHPNames, BothFamilies) {
  setOS("debian", true);
  EXPECT_EQ(phpService("8.3"), "php8.3-fpm");
  EXPECT_EQ(phpPoolDir("8.3"), "/etc/php/8.3/fpm/pool.d");
  EXPECT_EQ(phpIni("7.4"), "/etc/php/7.4/fpm/php.ini");
  EXPECT_EQ(phpCLI("8.3"), "/usr/bin/php8.3");
  EXPECT_EQ(phpFPMBin("8.3"), "/usr/sbin/php-fpm8.3");
  EXPECT_EQ(fpmBinary("php8.1-fpm"), "/usr/sbin/php-fpm8.1");
  EXPECT_EQ(fpmConfDir("php8.1-fpm"), "/etc/php/8.1/fpm");
  setOS("rhel", true);
  EXPECT_EQ(phpService("8.3"), "php83-php-fpm");
  EXPECT_EQ(phpPoolDir("8.3"), "/etc/opt/remi/php83/php-fpm.d");
  EXPECT_EQ(phpIni("5.6"), "/etc/opt/remi/php56/php.ini");
  EXPECT_EQ(phpCLI("8.3"), "/usr/bin/php83");
  EXPECT_EQ(phpFPMBin("8.3"), "/opt/remi/php83/root/usr/sbin/php-fpm");
  EXPECT_EQ(fpmBinary("php83-php-fpm"), "/opt/remi/php83/root/usr/sbin/php-fpm");
  EXPECT_EQ(fpmConfDir("php83-php-fpm"), "/etc/opt/remi/php83");
  // Going back from a service name works for both spellings whatever family is set: "php83" is
  // split into "8.3", and a name without digits gives an empty string.
  EXPECT_EQ(phpVersionIn("php8.3-fpm"), "8.3");
  EXPECT_EQ(phpVersionIn("php83-php-fpm"), "8.3");
  EXPECT_EQ(phpVersionIn("php-fpm"), "");
  // The list runs from the oldest version to the newest, so code that takes its first or last
  // element depends on that order.
  ASSERT_EQ(phpVersions.size(), 12u);
  EXPECT_EQ(phpVersions.front(), "5.6");
  EXPECT_EQ(phpVersions.back(), "8.5");
  setOS("debian", true);
}

TEST(Notices, DeduplicateUnreadByKeyAndKeepThe300Newest) {
  state = State{};
  addNotice(NoticeLevel::warn, "disk", "Диск заполнен на 91%");
  addNotice(NoticeLevel::warn, "disk", "Диск заполнен на 92%");
  ASSERT_EQ(state.Notices.size(), 1u);
  // The first text stays: while a notice with the same key is unread, a new one is dropped and
  // does not update the old one.
  EXPECT_EQ(state.Notices[0].Text, "Диск заполнен на 91%");
  EXPECT_EQ(state.Notices[0].ID.size(), 12u);
  EXPECT_FALSE(state.Notices[0].Time.isZero());
  state.Notices[0].Read = true;
  // Once the old notice has been read, the same key may be reported again, which gives two. An
  // empty key is never matched, so the identical one-off texts are both kept and the count reaches
  // four.
  addNotice(NoticeLevel::warn, "disk", "Диск заполнен на 93%");
  EXPECT_EQ(state.Notices.size(), 2u);
  addNotice(NoticeLevel::info, "", "one-off");
  addNotice(NoticeLevel::info, "", "one-off");
  EXPECT_EQ(state.Notices.size(), 4u);

  state = State{};
  // One notice more than the limit pushes out the oldest, "1", so the list runs from "2" to "301"
  // with the newest at the end.
  for (int i = 1; i <= 301; i++) addNotice(NoticeLevel::info, "", std::to_string(i));
  ASSERT_EQ(state.Notices.size(), 300u);
  EXPECT_EQ(state.Notices.front().Text, "2");
  EXPECT_EQ(state.Notices.back().Text, "301");
  state = State{};
}
