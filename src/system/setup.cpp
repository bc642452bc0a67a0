// zenivolta setup: prepares a fresh server for the panel, one printed line per step. Every
// step is tried even after another failed; the panel's own service is installed only after a
// clean run. A second run on a prepared server rewrites no file.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include "core/apply.h"
#include "core/change.h"
#include "core/embedded.h"
#include "core/files.h"
#include "core/globals.h"
#include "core/locks.h"
#include "core/log.h"
#include "core/names.h"
#include "core/os.h"
#include "core/phpnames.h"
#include "core/run.h"
#include "core/state.h"
#include "databases/databases.h"
#include "databases/pma.h"
#include "dns/apply.h"
#include "ftpcron/apply.h"
#include "php/php.h"
#include "system/model.h"
#include "system/system.h"

namespace zv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRestartDropIn =
    "# Added by zenivolta setup: the distribution's unit does not restart this service.\n"
    "[Service]\n"
    "Restart=on-failure\n"
    "RestartSec=2s\n";

// A step either does its work, fails, or has to leave something undone without failing (the
// panel's unit on a system without systemd): then it says what, instead of "готово".
struct StepDone {
  std::string note;  // empty: "готово"
};
using StepResult = Result<StepDone>;

StepResult done(Status s) {
  if (!s) return std::unexpected(s.error());
  return StepDone{};
}

struct Runner {
  std::vector<std::pair<std::string, Error>> errors;

  bool operator()(const std::string& name, const std::function<StepResult()>& fn) {
    std::printf("  • %s… ", name.c_str());
    std::fflush(stdout);
    StepResult r = fn();
    if (r) {
      std::printf("%s\n", r->note.empty() ? "готово" : r->note.c_str());
    } else {
      std::printf("ошибка\n    %s\n", r.error().text.c_str());
      errors.emplace_back(name, r.error());
    }
    std::fflush(stdout);
    return bool(r);
  }
};

// Written only when the content differs, so a prepared server's files keep their dates.
Status writeIfChanged(const std::string& path, const std::string& content, mode_t mode) {
  if (fileExists(path) && readFile(path) == content) {
    struct stat st {};
    if (stat(P(path).c_str(), &st) == 0 && (st.st_mode & 07777) == mode) return {};
  }
  return writeFile(path, content, mode);
}

// A distribution unit that never restarts its daemon (Debian's nginx) leaves every site down
// after one crash of the master until someone logs in. The services setup enables get
// Restart=on-failure from a drop-in when their own unit has no Restart= at all; units that
// already restart, one-shot wrappers and units generated from init scripts keep theirs.
Status superviseUnit(const std::string& name) {
  const std::string unit = name + ".service";
  RunResult r = run("systemctl", {"show", "-p", "LoadState", "-p", "Restart", "-p", "Type", "-p",
                                  "SourcePath", "--", unit});
  if (!r.ok()) return {};  // enabling it reports what is wrong with the unit
  std::map<std::string, std::string> prop;
  for (const auto& line : splitLines(r.out))
    if (auto eq = line.find('='); eq != std::string::npos)
      prop[std::string(line.substr(0, eq))] = trim(line.substr(eq + 1));
  if (prop["LoadState"] != "loaded" || prop["Restart"] != "no" || prop["Type"] == "oneshot" ||
      prop["SourcePath"].starts_with("/etc/init.d/"))
    return {};
  const std::string dir = "/etc/systemd/system/" + unit + ".d";
  if (auto s = mkdirAll(dir, 0755); !s) return s;
  ApplyPlan plan;
  plan.files.push_back({dir + "/zenivolta-restart.conf", std::string(kRestartDropIn), 0644, ""});
  plan.reload = [] { return run("systemctl", {"daemon-reload"}).toStatus(); };
  return applyFiles(plan);
}

// Without systemd, starting a running daemon by hand would start a second one that fails on
// its taken port; systemd itself treats a start of an active unit as done.
Status enableAndStart(const std::string& name) {
  if (!osInfo.Systemd && serviceActive(name)) return {};
  if (osInfo.Systemd)
    if (auto s = superviseUnit(name); !s) return s;
  return service(osInfo.Systemd ? ServiceVerb::enable : ServiceVerb::start, name);
}

// The state as the running panel last saved it: a panel may have changed it since this
// command read it, and whatever setup saves must not undo that.
void reloadState() {
  mustLoad();
}

StepResult stepNginx() {
  auto tpl = embeddedFile("templates/nginx-global.conf");
  if (!tpl) return fail("шаблон templates/nginx-global.conf не найден");
  const std::string path = "/etc/nginx/conf.d/zenivolta.conf";
  if (!(fileExists(path) && readFile(path) == *tpl)) {
    ApplyPlan plan;
    plan.files.push_back({path, std::string(*tpl), 0644, ""});
    plan.test = [] { return run("nginx", {"-t"}).toStatus(); };
    if (auto s = applyFiles(plan); !s) return std::unexpected(s.error());
  } else if (auto s = run("nginx", {"-t"}).toStatus(); !s) {
    return std::unexpected(s.error());
  }
  return done(enableAndStart("nginx"));
}

StepResult stepFiles() {
  if (auto s = writeIfChanged("/etc/tmpfiles.d/zenivolta.conf", renderTmpfiles(), 0644); !s)
    return std::unexpected(s.error());
  return done(writeIfChanged("/etc/logrotate.d/zenivolta", renderLogrotate(), 0644));
}

StepResult stepMariaDB() {
  if (auto s = enableAndStart("mariadb"); !s) return std::unexpected(s.error());
  for (int i = 0; i < 15; i++) {
    if (sqlOn("", "SELECT 1;")) {
      (void)sqlOn("", "DELETE FROM mysql.global_priv WHERE User='';");
      (void)sqlOn("", "DROP DATABASE IF EXISTS test; FLUSH PRIVILEGES;");
      return StepDone{};
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return fail("MariaDB не отвечает");
}

StepResult stepSELinux() {
  auto ge = run("getenforce", {});
  if (!have("getenforce") || trim(ge.out) == "Disabled") return StepDone{};
  const std::string www = homeDir + "/www";
  run("bash", {"-c",
               "semanage fcontext -a -t httpd_sys_rw_content_t \"/var/www(/.*)?\" 2>/dev/null || "
               "semanage fcontext -m -t httpd_sys_rw_content_t \"/var/www(/.*)?\""});
  // The home directory travels as an argument: it never becomes part of the script.
  run("bash",
      {"-c", "semanage fcontext -a -t httpd_sys_rw_content_t \"$1(/.*)?\" 2>/dev/null || true",
       "zenivolta-setup", www});
  run("restorecon", {"-R", "/var/www", www});
  for (const char* b : {"httpd_can_network_connect", "httpd_setrlimit", "ftpd_full_access"})
    run("setsebool", {"-P", b, "1"});
  run("semanage", {"port", "-a", "-t", "http_port_t", "-p", "tcp", "8088"});
  return StepDone{};
}

StepResult stepPHP(const std::string& version) {
  auto installed = phpInstalled();
  bool present = std::find(installed.begin(), installed.end(), version) != installed.end();
  Status s = present ? phpCompletePackages(version) : phpInstall(version);
  if (s && present) s = enableAndStart(phpService(version));
  if (!s) return std::unexpected(s.error());
  reloadState();
  std::scoped_lock lk(stateMu);
  if (state.Settings.DefaultPHP.empty()) {
    StateChange change;
    state.Settings.DefaultPHP = version;
    if (auto st = change.commit(); !st) return std::unexpected(st.error());
  }
  return StepDone{};
}

StepResult stepUnit() {
  if (!osInfo.Systemd)
    return StepDone{"пропущено: systemd не найден, служба zenivolta не установлена"};
  std::string home = std::filesystem::absolute(homeDir).lexically_normal().string();
  if (home.size() > 1 && home.back() == '/') home.pop_back();
  if (auto s = writeIfChanged("/etc/systemd/system/zenivolta.service", renderUnit(home, listenAddr),
                              0644);
      !s)
    return std::unexpected(s.error());
  if (auto s = run("systemctl", {"daemon-reload"}).toStatus(); !s)
    return std::unexpected(s.error());
  if (auto s = run("systemctl", {"enable", "zenivolta"}).toStatus(); !s)
    return std::unexpected(s.error());
  return done(run("systemctl", {"restart", "zenivolta"}).toStatus());
}

// The unit starts the program inside the home directory. Installed from the Debian package the
// program lives in /usr/sbin (a package ships nothing under /usr/local): the home directory then
// gets a link to the program this command runs from. A program already there is the
// administrator's and stays; only a link that leads nowhere (the package was removed) is renewed.
Status linkProgram() {
  const fs::path own = fs::path(homeDir) / "zenivolta";
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(fmt::format("программа {}: {}", own.string(), ec.message()));
  if (fs::exists(own, ec)) return {};
  if (fs::is_symlink(fs::symlink_status(own, ec))) fs::remove(own, ec);
  fs::create_symlink(self, own, ec);
  if (ec) return fail(fmt::format("программа {}: {}", own.string(), ec.message()));
  return {};
}

}  // namespace

void setupFirewall() {
  // The checks read the programs' own words: a translated answer would hide an active firewall.
  const std::vector<std::string> cLocale{"LC_ALL=C", "LANGUAGE="};
  const char* tcp[] = {"80", "443", "3333", "21", "53"};
  auto probe = [&](const char* prog, const char* arg) {
    return runTimeout(std::chrono::minutes(1), "", prog, {arg}, cLocale);
  };
  if (have("ufw") && probe("ufw", "status").out.find("Status: active") != std::string::npos) {
    for (const char* p : tcp) run("ufw", {"allow", std::string(p) + "/tcp"});
    run("ufw", {"allow", "30000:30100/tcp"});
    run("ufw", {"allow", "53/udp"});
    return;
  }
  // "not running" holds "running" too: only the whole answer counts.
  if (have("firewall-cmd") && trim(probe("firewall-cmd", "--state").out) == "running") {
    for (const char* p : tcp)
      run("firewall-cmd", {"--permanent", std::string("--add-port=") + p + "/tcp"});
    run("firewall-cmd", {"--permanent", "--add-port=30000-30100/tcp"});
    run("firewall-cmd", {"--permanent", "--add-port=53/udp"});
    run("firewall-cmd", {"--reload"});
  }
}

Status runSetup(const std::string& version) {
  // A word that is neither a version nor "none" changes nothing.
  if (auto s = checkSetupWord(version, phpVersions); !s) return s;
  detectOS();
  for (const char* d :
       {"/etc/nginx/zenivolta/vhosts", "/etc/nginx/zenivolta/custom", "/etc/nginx/zenivolta/ssl",
        "/var/www/zenivolta-acme/.well-known/acme-challenge", "/run/zenivolta-php",
        "/var/backups/zenivolta"}) {
    if (auto s = mkdirAll(d, 0755); !s)
      return std::unexpected(wrap(fmt::format("каталог {}: {{}}", d), s.error()));
  }
  for (const std::string& d : {homeDir + "/bin", homeDir + "/www"}) {
    std::error_code ec;
    std::filesystem::create_directories(d, ec);
    if (!ec) std::filesystem::permissions(d, std::filesystem::perms(0755), ec);
    if (ec) return fail(fmt::format("каталог {}: {}", d, ec.message()));
  }
  if (auto s = linkProgram(); !s) return s;
  chmod(P("/var/backups/zenivolta").c_str(), 0700);
  // A home made 0700 by an earlier version hides www (phpMyAdmin) from the web server.
  chmod(homeDir.c_str(), 0755);
  chmod((homeDir + "/etc").c_str(), 0700);
  chmod((homeDir + "/var").c_str(), 0700);

  const bool rhel = osInfo.Family == OSFamily::rhel;
  Runner step;
  step("nginx", stepNginx);
  step("каталоги и ротация журналов", stepFiles);
  step("MariaDB", stepMariaDB);
  step("FTP (pure-ftpd)", [] { return done(setupPureFTPd()); });
  step("DNS-сервер BIND", [] {
    reloadState();
    return done(setupBind());
  });
  step("cron", [&] { return done(enableAndStart(rhel ? "crond" : "cron")); });
  if (rhel) step("SELinux", stepSELinux);
  if (!version.empty() && version != "none") {
    if (step("PHP " + version + " (несколько минут)", [&] { return stepPHP(version); })) {
      step("phpMyAdmin", [] {
        reloadState();
        return done(installPMA());
      });
    }
  }
  step("файрвол", [] {
    setupFirewall();
    return StepDone{};
  });
  if (step.errors.empty()) step("служба zenivolta", stepUnit);

  if (step.errors.empty()) return {};
  std::string text;
  for (const auto& [name, err] : step.errors)
    text += (text.empty() ? "" : "\n") + name + ": " + err.text;
  return fail(text);
}

void refreshLogRotation() {
  for (const auto& [path, text] :
       {std::pair{std::string("/etc/tmpfiles.d/zenivolta.conf"), renderTmpfiles()},
        std::pair{std::string("/etc/logrotate.d/zenivolta"), renderLogrotate()}})
    if (fileExists(path))
      if (auto s = writeIfChanged(path, text, 0644); !s) logf("{}", s.error().text);
}

}  // namespace zv
