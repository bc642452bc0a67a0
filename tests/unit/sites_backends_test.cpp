// Apache and OpenLiteSpeed behind nginx against a scratch root, with a runner that records
// every command instead of starting it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/globals.h"
#include "core/locks.h"
#include "core/state.h"
#include "sites/apply.h"
#include "sites/backends.h"
#include "sites/render.h"
#include "sites/sites.h"
#include "support/scratch.h"
#include "support/site.h"

using namespace zv;
using zv::testing::SiteBuilder;
namespace fs = std::filesystem;

namespace {

bool hasEntry(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

class Backends : public zv::testing::ScratchRoot {
 protected:
  Backends() : ScratchRoot("backends") {}

  void SetUp() override {
    ScratchRoot::SetUp();
    fs::create_directories(at("/etc/php/8.2/fpm/pool.d"));
    put("/usr/sbin/php-fpm8.2", "");
  }

  std::string text(const std::string& path) { return readFile(path); }

  // A site and its owner recorded in the state; the caller may change the site afterwards.
  Site addSite(const std::string& domain, WebBackend backend) {
    return SiteBuilder(domain)
        .php("8.2")
        .backend(backend)
        .index("index.php")
        .maxBody(64)
        .addWithOwner();
  }
  SiteUser owner(const Site& s) { return SiteUser{s.User, "/var/www/" + s.User, Time::now()}; }

  void installApache() {
    put("/usr/sbin/apache2", "");
    put("/etc/apache2/conf-enabled/zenivolta.conf", "# ZENIVOLTA\n");
  }
  void manageOLS() {
    put(kOLSBin, "");
    put(kOLSConfig, olsGlobalConfig({}, "www-data"));
  }
  // Fails the commands whose line starts with `prefix`, with `out` as their output.
  void failing(const std::string& prefix, const std::string& out) {
    answer = [prefix, out](const Cmd& c) {
      std::string line = c.program;
      for (const auto& a : c.args) line += " " + a;
      return line.starts_with(prefix) ? failed(c.program, out) : RunResult{};
    };
  }
};

TEST_F(Backends, ApacheAppliedOnceThenLeftAlone) {
  installApache();
  Site s = addSite("shop.test", WebBackend::apache);
  std::scoped_lock lk(stateMu);
  auto r = applyApache(s, owner(s));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(take(), (std::vector<std::string>{"apache2ctl -t", "systemctl reload apache2"}));
  EXPECT_EQ(text(apacheSitePath("shop.test")), *renderApacheSite(s));
  EXPECT_EQ(fs::status(at(apacheSitePath("shop.test"))).permissions() & fs::perms::all,
            fs::perms(0644));

  // The same site again: no write, no test, no reload.
  ASSERT_TRUE(applyApache(s, owner(s)));
  EXPECT_TRUE(take().empty());

  // Switched to nginx alone: the virtual host goes and Apache is reloaded.
  s.Backend = WebBackend::none;
  ASSERT_TRUE(applyApache(s, owner(s)));
  EXPECT_FALSE(fs::exists(at(apacheSitePath("shop.test"))));
  EXPECT_EQ(take(), (std::vector<std::string>{"systemctl reload apache2"}));

  // A site that never used Apache costs nothing.
  ASSERT_TRUE(applyApache(s, owner(s)));
  EXPECT_TRUE(take().empty());
}

TEST_F(Backends, ApacheRefusedTestPutsTheOldFileBack) {
  installApache();
  Site s = addSite("shop.test", WebBackend::apache);
  Site t = addSite("new.test", WebBackend::apache);
  std::scoped_lock lk(stateMu);
  ASSERT_TRUE(applyApache(s, owner(s)));
  const std::string before = text(apacheSitePath("shop.test"));
  take();

  failing("apache2ctl -t", "AH00526: Syntax error on line 7");
  s.Aliases = {"www.shop.test"};
  auto r = applyApache(s, owner(s));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("Apache: AH00526: Syntax error on line 7"))
      << r.error().text;
  EXPECT_EQ(text(apacheSitePath("shop.test")), before);
  EXPECT_FALSE(hasEntry(take(), "systemctl reload apache2"));

  // A new site's refused file does not stay behind.
  ASSERT_FALSE(applyApache(t, owner(t)));
  EXPECT_FALSE(fs::exists(at(apacheSitePath("new.test"))));
}

// nginx refusing the site after Apache took its new virtual host: Apache gets the old one back.
TEST_F(Backends, FailedSiteApplyRestoresTheApacheFile) {
  installApache();
  Site s = addSite("shop.test", WebBackend::apache);
  Site t = addSite("new.test", WebBackend::apache);
  std::scoped_lock lk(stateMu);
  ASSERT_TRUE(applySite(s, "8.2"));
  const std::string before = text(apacheSitePath("shop.test"));
  take();

  failing("nginx -t", "nginx: [emerg] bad");
  s.Aliases = {"www.shop.test"};
  auto st = applySite(s, "8.2");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text.starts_with("nginx -t: ")) << st.error().text;
  EXPECT_EQ(text(apacheSitePath("shop.test")), before);
  auto cmds = take();
  // Apache took the new file, then was put back on the old one.
  EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "systemctl reload apache2"), 2) << cmds.size();

  // A new Apache site whose nginx block is refused leaves no Apache file.
  ASSERT_FALSE(applySite(t, ""));
  EXPECT_FALSE(fs::exists(at(apacheSitePath("new.test"))));
}

TEST_F(Backends, EnsureApacheOnDebian) {
  put("/usr/sbin/apache2", "");  // installed by hand before the panel
  EXPECT_TRUE(apacheInstalled());
  EXPECT_FALSE(apacheConfigured());
  ASSERT_TRUE(ensureApache());
  EXPECT_EQ(take(), (std::vector<std::string>{
                        "a2enconf zenivolta",
                        "a2dissite 000-default",
                        "a2enmod proxy_fcgi setenvif rewrite remoteip headers expires mpm_event",
                        "apache2ctl -t",
                        "systemctl enable --now apache2",
                    }));
  EXPECT_EQ(text("/etc/apache2/ports.conf"),
            "# ZENIVOLTA: Apache работает за nginx\nListen 127.0.0.1:8080\n");
  EXPECT_EQ(text("/etc/apache2/conf-available/zenivolta.conf"),
            "# ZENIVOLTA\nServerName localhost\nIncludeOptional /etc/apache2/zenivolta/*.conf\n");
  EXPECT_TRUE(fs::is_directory(at("/etc/apache2/zenivolta")));

  failing("apache2ctl -t", "AH00014: Configuration check failed");
  auto st = ensureApache();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "Конфигурация Apache: AH00014: Configuration check failed");

  // Not installed and the package refused.
  fs::remove(at("/usr/sbin/apache2"));
  failing("apt-get", "E: Unable to locate package apache2");
  st = ensureApache();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text.starts_with("Не удалось установить Apache: apt-get: exit status 1"))
      << st.error().text;
}

// On RHEL Apache runs as its own user: it joins the groups it needs (the sockets' group and each
// site owner's), never the other way round.
TEST_F(Backends, EnsureApacheOnRHEL) {
  osInfo.Family = OSFamily::rhel;
  osInfo.WebUser = "nginx";
  put("/usr/sbin/httpd", "");
  put("/etc/httpd/conf/httpd.conf", "ServerRoot \"/etc/httpd\"\nListen 80\n#Listen 8000\n\n");
  put("/etc/httpd/conf.d/welcome.conf", "x");
  put("/etc/httpd/conf.d/ssl.conf", "Listen 443 https\n");
  {
    std::scoped_lock lk(stateMu);
    state.Users = {SiteUser{"shop", "/var/www/shop", Time::now()},
                   SiteUser{"blog", "/var/www/blog", Time::now()}};
  }
  ASSERT_TRUE(ensureApache());
  EXPECT_EQ(take(), (std::vector<std::string>{
                        "usermod -aG nginx apache",
                        "usermod -aG shop apache",
                        "usermod -aG blog apache",
                        "setsebool -P httpd_can_network_connect 1",
                        "httpd -t",
                        "systemctl enable --now httpd",
                    }));
  EXPECT_EQ(text("/etc/httpd/conf/httpd.conf"),
            "ServerRoot \"/etc/httpd\"\n#Listen 80\n#Listen 8000\n");
  EXPECT_FALSE(fs::exists(at("/etc/httpd/conf.d/welcome.conf")));
  EXPECT_FALSE(fs::exists(at("/etc/httpd/conf.d/ssl.conf")));
  EXPECT_EQ(text("/etc/httpd/conf.d/ssl.conf.disabled"), "Listen 443 https\n");
  EXPECT_EQ(text("/etc/httpd/conf.d/zenivolta.conf"),
            "# ZENIVOLTA\nListen 127.0.0.1:8080\nIncludeOptional /etc/httpd/zenivolta/*.conf\n");
  EXPECT_TRUE(apacheConfigured());

  Site s = addSite("shop.test", WebBackend::apache);
  std::scoped_lock lk(stateMu);
  ASSERT_TRUE(applyApache(s, owner(s)));
  EXPECT_EQ(take(), (std::vector<std::string>{"usermod -aG shop apache", "httpd -t",
                                              "systemctl reload httpd"}));
  EXPECT_TRUE(fs::exists(at("/etc/httpd/zenivolta/shop.test.conf")));
}

// ---- OpenLiteSpeed ----

TEST_F(Backends, OLSAppliedAndRemoved) {
  manageOLS();
  Site other = addSite("b.test", WebBackend::openlitespeed);
  other.Aliases = {"www.b.test"};
  {
    std::scoped_lock lk(stateMu);
    state.Sites.back() = other;
  }
  Site s = addSite("a.test", WebBackend::openlitespeed);
  std::scoped_lock lk(stateMu);
  auto r = applyOLS(s);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(take(), (std::vector<std::string>{"/usr/local/lsws/bin/openlitespeed -t",
                                              "systemctl restart lsws"}));
  EXPECT_EQ(text(olsSitePath("a.test")), *renderOLSSite(s));
  EXPECT_EQ(text(kOLSConfig), olsGlobalConfig({s, other}, "www-data"));

  // Suspended: out of the server's configuration, its own file kept.
  s.Suspended = true;
  ASSERT_TRUE(applyOLS(s));
  EXPECT_EQ(text(kOLSConfig), olsGlobalConfig({other}, "www-data"));
  EXPECT_TRUE(fs::exists(at(olsSitePath("a.test"))));

  // Switched to plain PHP: its file, virtual host and map line go.
  s.Suspended = false;
  s.Backend = WebBackend::none;
  state.Sites.back() = s;
  take();
  ASSERT_TRUE(applyOLS(s));
  EXPECT_FALSE(fs::exists(at(olsSitePath("a.test"))));
  EXPECT_EQ(text(kOLSConfig), olsGlobalConfig({other}, "www-data"));
  EXPECT_EQ(text(kOLSConfig).find("a.test"), std::string::npos);
  EXPECT_TRUE(hasEntry(take(), "systemctl restart lsws"));

  // Now it never touched OpenLiteSpeed: nothing at all.
  ASSERT_TRUE(applyOLS(s));
  EXPECT_TRUE(take().empty());
}

TEST_F(Backends, OLSRefusedTestPutsBothFilesBack) {
  manageOLS();
  Site s = addSite("a.test", WebBackend::openlitespeed);
  std::scoped_lock lk(stateMu);
  ASSERT_TRUE(applyOLS(s));
  const std::string global = text(kOLSConfig), site = text(olsSitePath("a.test"));
  take();

  // Refuses the new configuration only: the restored one passes the test that follows.
  answer = [](const Cmd& c) {
    RunResult r;
    if (c.program == kOLSBin && readFile(kOLSConfig).find("www.a.test") != std::string::npos)
      r.out = "2026-12-14 [ERROR] [config] unknown key 'x'";
    return r;
  };
  s.Aliases = {"www.a.test"};
  s.Index = "main.php";
  auto r = applyOLS(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "Конфигурация OpenLiteSpeed: 2026-12-14 [ERROR] [config] unknown key 'x'");
  EXPECT_EQ(text(kOLSConfig), global);
  EXPECT_EQ(text(olsSitePath("a.test")), site);
  EXPECT_FALSE(hasEntry(take(), "systemctl restart lsws"));

  // The test failing as a program: its error wrapped.
  failing(kOLSBin, "segfault");
  r = applyOLS(s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with(
      "Конфигурация OpenLiteSpeed: /usr/local/lsws/bin/openlitespeed: exit status 1"))
      << r.error().text;
  EXPECT_EQ(text(kOLSConfig), global);
}

// A later step of the site failing calls the restore function applyOLS handed back.
TEST_F(Backends, OLSRestoreAfterALaterFailure) {
  manageOLS();
  put("/usr/sbin/apache2", "");  // installed, never configured by the panel
  Site s = addSite("a.test", WebBackend::openlitespeed);
  std::scoped_lock lk(stateMu);
  const std::string global = text(kOLSConfig);
  failing("nginx -t", "nginx: [emerg] bad");
  auto st = applySite(s, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(text(kOLSConfig), global);
  EXPECT_FALSE(fs::exists(at(olsSitePath("a.test"))));
  auto cmds = take();
  EXPECT_TRUE(hasEntry(cmds, "systemctl restart lsws"));
  // The site's snapshot is put back without waking an Apache the panel never set up.
  EXPECT_FALSE(hasEntry(cmds, "systemctl reload apache2"));
}

TEST_F(Backends, OLSNotManagedIsRefused) {
  put(kOLSBin, "");
  put(kOLSConfig, "serverName by-hand\n");
  Site s = addSite("a.test", WebBackend::openlitespeed);
  std::scoped_lock lk(stateMu);
  auto r = applyOLS(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "OpenLiteSpeed ещё не настроен панелью");
  EXPECT_EQ(text(kOLSConfig), "serverName by-hand\n");
  EXPECT_FALSE(fs::exists(at(olsSitePath("a.test"))));
}

TEST_F(Backends, EnsureOLSRefusesAServerInstalledByHand) {
  put(kOLSBin, "");
  put(kOLSConfig, "serverName by-hand\n");
  auto st = ensureOLSJob(nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text,
            "Обнаружена отдельная установка OpenLiteSpeed. Её конфигурация не изменена; сначала "
            "перенесите её сайты в панель");
  EXPECT_EQ(text(kOLSConfig), "serverName by-hand\n");
  EXPECT_FALSE(fs::exists(at(kOLSBackup)));
  EXPECT_TRUE(take().empty());

  // With the panel's marker (an installation of its own that was cut short) it is taken over,
  // the foreign configuration kept once.
  put(kOLSMarker, "ZENIVOLTA\n");
  ASSERT_TRUE(ensureOLSJob(nullptr));
  EXPECT_EQ(text(kOLSBackup), "serverName by-hand\n");
  EXPECT_EQ(fs::status(at(kOLSBackup)).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_TRUE(olsManaged());
  EXPECT_EQ(take(), (std::vector<std::string>{"/usr/local/lsws/bin/openlitespeed -t",
                                              "systemctl unmask lsws.service",
                                              "systemctl enable --now lsws"}));
  put(kOLSConfig, "serverName changed-by-hand\n");
  ASSERT_TRUE(ensureOLSJob(nullptr));
  EXPECT_EQ(text(kOLSBackup), "serverName by-hand\n");
}

TEST_F(Backends, EnsureOLSNeedsSystemdToInstall) {
  osInfo.Systemd = false;
  auto st = ensureOLSJob(nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "Автоустановка OpenLiteSpeed требует systemd");
  EXPECT_FALSE(fs::exists(at(kOLSMarker)));
}

constexpr const char* kFpr = "1111AAAA2222BBBB3333CCCC4444DDDD5555EEEE";

// The repository is connected by the panel itself, its key trusted only with the fingerprint
// the settings hold; no script from the network is run.
TEST_F(Backends, EnsureOLSRepositoryKeyIsChecked) {
  put("/etc/os-release", "ID=debian\nVERSION_CODENAME=bookworm\n");
  put("/etc/apt/sources.list.d/debian.sources", "URIs: http://deb.debian.org/debian\n");
  auto gpgList = [](const std::string& fpr) {
    return [fpr](const Cmd& c) {
      RunResult r;
      if (c.program == "gpg" && hasEntry(c.args, "--fingerprint"))
        r.out = "pub:-:4096:1:X:1:::-:::scESC:\nfpr:::::::::" + fpr + ":\n";
      return r;
    };
  };

  // A pin that is not a fingerprint: nothing downloaded, nothing trusted.
  {
    std::scoped_lock lk(stateMu);
    state.Settings.Repos.OLSKeyFingerprint = "1111AAAA";
  }
  auto st = ensureOLSJob(nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text.starts_with(
      "Репозиторий OpenLiteSpeed: Отпечаток ключа репозитория OpenLiteSpeed "
      "(settings.repos.ols_key_fingerprint) должен состоять из 40 шестнадцатеричных знаков"))
      << st.error().text;
  EXPECT_TRUE(linesOf("curl").empty());

  {
    std::scoped_lock lk(stateMu);
    state.Settings.Repos.OLSKeyFingerprint = "1111 aaaa 2222 BBBB 3333 CCCC 4444 DDDD 5555 EEEE";
  }
  // A key with another fingerprint is refused.
  take();
  answer = gpgList("9999AAAA2222BBBB3333CCCC4444DDDD5555EEEE");
  st = ensureOLSJob(nullptr);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text.find("не совпадает с отпечатком"), std::string::npos)
      << st.error().text;
  EXPECT_TRUE(linesOf("gpg").size() == 2u) << "no export of an unchecked key";
  EXPECT_FALSE(fs::exists(at("/etc/apt/sources.list.d/zenivolta-litespeed.list")));
  EXPECT_FALSE(fs::exists(fs::path(homeDir) / "var/ols-gnupg"));
  EXPECT_TRUE(linesOf("apt-get").empty());

  // The right key: exported alone, the repository written, then the package installed.
  take();
  // The package brings the server binary.
  answer = [&, list = gpgList(kFpr)](const Cmd& c) {
    if (c.program == "apt-get" && hasEntry(c.args, "openlitespeed")) put(kOLSBin, "");
    return list(c);
  };
  st = ensureOLSJob(nullptr);
  ASSERT_TRUE(st) << st.error().text;
  const std::string gnupg = homeDir + "/var/ols-gnupg";
  EXPECT_EQ(
      take(),
      (std::vector<std::string>{
          "systemctl mask lsws.service",
          "curl -fsSL --connect-timeout 15 --max-time 120 --proto =https -o " + gnupg +
              "/key https://rpms.litespeedtech.com/debian/lst_repo.gpg",
          "gpg --batch --no-tty --homedir " + gnupg + " --import " + gnupg + "/key",
          "gpg --batch --no-tty --homedir " + gnupg + " --with-colons --fingerprint",
          "gpg --batch --no-tty --homedir " + gnupg + " --yes --output " +
              at("/usr/share/keyrings/zenivolta-litespeed.gpg").string() + " --export " + kFpr,
          "chmod 0644 " + at("/usr/share/keyrings/zenivolta-litespeed.gpg").string(),
          "apt-get -o Acquire::http::Timeout=20 -o Acquire::https::Timeout=20 -o "
          "Acquire::Retries=1 -o DPkg::Lock::Timeout=60 -o APT::Update::Error-Mode=any "
          "update",
          "apt-get -o Acquire::http::Timeout=20 -o Acquire::https::Timeout=20 -o "
          "Acquire::Retries=1 -o DPkg::Lock::Timeout=60 -o APT::Update::Error-Mode=any "
          "install -y --no-install-recommends openlitespeed",
          "/usr/local/lsws/bin/openlitespeed -t",
          "systemctl unmask lsws.service",
          "systemctl enable --now lsws",
      }));
  EXPECT_EQ(text("/etc/apt/sources.list.d/zenivolta-litespeed.list"),
            "# ZENIVOLTA: репозиторий OpenLiteSpeed. Файл перезаписывается панелью.\n"
            "deb [signed-by=/usr/share/keyrings/zenivolta-litespeed.gpg] "
            "https://rpms.litespeedtech.com/debian/ bookworm main\n");
  EXPECT_EQ(text(kOLSMarker), "ZENIVOLTA\n");
  EXPECT_TRUE(olsManaged());
  EXPECT_TRUE(olsRepoConfigured());
}

// Without a pin the keys the HTTPS download holds go into the keyring, as for the PHP
// repository; a download that holds no key (an error page) connects nothing, and the install
// goes through once the address serves a key.
TEST_F(Backends, EnsureOLSWithoutAPinTrustsTheDownloadedKey) {
  put("/etc/os-release", "ID=debian\nVERSION_CODENAME=bookworm\n");
  const std::string gnupg = homeDir + "/var/ols-gnupg";
  const std::string list = "/etc/apt/sources.list.d/zenivolta-litespeed.list";
  const std::string keyring = at("/usr/share/keyrings/zenivolta-litespeed.gpg").string();
  const std::string other = "9999AAAA2222BBBB3333CCCC4444DDDD5555EEEE";

  struct Case {
    std::string why;
    std::function<RunResult(const Cmd&)> answer;
    std::string error;
  } cases[] = {
      {"the key address answers 404",
       [](const Cmd& c) {
         return c.program == "curl"
                    ? failed("curl", "curl: (22) The requested URL returned error: 404")
                    : RunResult{};
       },
       "Репозиторий OpenLiteSpeed: Ключ репозитория OpenLiteSpeed не скачан с "
       "https://rpms.litespeedtech.com/debian/lst_repo.gpg: curl: exit status 1"},
      {"an error page instead of a key",
       [](const Cmd& c) {
         return c.program == "gpg" && hasEntry(c.args, "--import")
                    ? failed("gpg", "gpg: no valid OpenPGP data found.")
                    : RunResult{};
       },
       "Репозиторий OpenLiteSpeed: По адресу https://rpms.litespeedtech.com/debian/lst_repo.gpg "
       "нет ключа OpenPGP; репозиторий OpenLiteSpeed не подключён"},
      {"a key file with no key in it", [](const Cmd&) { return RunResult{}; },
       "Репозиторий OpenLiteSpeed: По адресу https://rpms.litespeedtech.com/debian/lst_repo.gpg "
       "нет ключа OpenPGP; репозиторий OpenLiteSpeed не подключён"},
  };
  for (const auto& c : cases) {
    take();
    answer = c.answer;
    auto st = ensureOLSJob(nullptr);
    ASSERT_FALSE(st) << c.why;
    EXPECT_EQ(st.error().text, c.error) << c.why;
    EXPECT_TRUE(linesOf("apt-get").empty()) << c.why;
    for (const auto& l : linesOf("gpg")) EXPECT_EQ(l.find("--export"), std::string::npos) << c.why;
    EXPECT_FALSE(fs::exists(at(list))) << c.why;
    EXPECT_FALSE(fs::exists(keyring)) << c.why;
    EXPECT_FALSE(fs::exists(gnupg)) << c.why;
  }

  // The address serves two keys: both go in, the repository is written, the package installed.
  take();
  answer = [&](const Cmd& c) {
    RunResult r;
    if (c.program == "gpg" && hasEntry(c.args, "--fingerprint"))
      r.out = std::string("pub:-:4096:1:X:1:::-:::scESC:\nfpr:::::::::") + kFpr +
              ":\nsub:-:4096:1:Y:1::::::e:\nfpr:::::::::0000AAAA2222BBBB3333CCCC4444DDDD5555EEEE:\n"
              "pub:-:4096:1:Z:1:::-:::scESC:\nfpr:::::::::" +
              other + ":\n";
    if (c.program == "apt-get" && hasEntry(c.args, "openlitespeed")) put(kOLSBin, "");
    return r;
  };
  auto st = ensureOLSJob(nullptr);
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_EQ(linesOf("gpg").back(), "gpg --batch --no-tty --homedir " + gnupg + " --yes --output " +
                                       keyring + " --export " + kFpr + " " + other);
  EXPECT_EQ(text(list),
            "# ZENIVOLTA: репозиторий OpenLiteSpeed. Файл перезаписывается панелью.\n"
            "deb [signed-by=/usr/share/keyrings/zenivolta-litespeed.gpg] "
            "https://rpms.litespeedtech.com/debian/ bookworm main\n");
  EXPECT_EQ(linesOf("apt-get").size(), 2u);
}

TEST_F(Backends, OLSRepositoryOverHTTPS) {
  put("/etc/apt/sources.list", "deb http://deb.debian.org/debian bookworm main\n");
  put("/etc/apt/sources.list.d/lst_debian_repo.list",
      "deb http://rpms.litespeedtech.com/debian/ bookworm main\n"
      "#deb http://rpms.litespeedtech.com/edge/debian/ bookworm main\n");
  put("/etc/apt/sources.list.d/other.txt", "deb http://rpms.litespeedtech.com/debian/ x main\n");
  EXPECT_TRUE(olsRepoConfigured());
  ASSERT_TRUE(olsHTTPSRepo());
  EXPECT_EQ(text("/etc/apt/sources.list.d/lst_debian_repo.list"),
            "deb https://rpms.litespeedtech.com/debian/ bookworm main\n"
            "#deb https://rpms.litespeedtech.com/edge/debian/ bookworm main\n");
  EXPECT_EQ(text("/etc/apt/sources.list"), "deb http://deb.debian.org/debian bookworm main\n");
  EXPECT_EQ(text("/etc/apt/sources.list.d/other.txt"),
            "deb http://rpms.litespeedtech.com/debian/ x main\n");
  fs::remove(at("/etc/apt/sources.list.d/lst_debian_repo.list"));
  EXPECT_FALSE(olsRepoConfigured());
}

}  // namespace
