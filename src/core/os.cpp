/*
 * Turns service verbs and package operations into commands that suit the distribution. detectOS
 * fills the global osInfo, which service and the package calls consult, so it has to run before
 * them. With systemd, service hands the verb to systemctl; without it, each known name has its own
 * commands, and serviceActive searches the process list instead. Package operations meet in
 * runPkg, which sets the time limit on the command that pkgCommand assembles from a table.
 */
#include "core/os.h"

#include <map>
#include <thread>

#include "core/files.h"
#include "core/globals.h"
#include "core/locks.h"
#include "core/names.h"
#include "core/phpnames.h"
#include "core/run.h"
#include "core/state.h"

namespace zv {

OSInfo osInfo;

namespace {

Status runS(const std::string& program, const std::vector<std::string>& args) {
  return run(program, args).toStatus();
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != s.npos;
}

std::string fpmPattern(const std::string& name) {
  return "php-fpm: master process.*" + fpmConfDir(name);
}

}  // namespace

OSInfo parseOSRelease(std::string_view text) {
  OSInfo info;
  std::map<std::string, std::string> kv;
  for (std::string_view line : splitLines(text)) {
    // A line over 64 KiB ends the parse; the keys read before it are kept.
    if (line.size() > 65536) break;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view v = line.substr(eq + 1);
    // Values may be quoted either way.
    while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
    kv[std::string(line.substr(0, eq))] = std::string(v);
  }
  // A key the text lacks yields an empty string here, so these four fields lose their demo
  // defaults, while Family, WebUser and Systemd keep theirs unless set below.
  info.ID = kv["ID"];
  info.Version = kv["VERSION_ID"];
  info.Pretty = kv["PRETTY_NAME"];
  info.Codename = kv["VERSION_CODENAME"];
  // ID is searched too, since Fedora names itself only there. "rocky" with ID_LIKE "rhel centos
  // fedora" matches through the second part.
  std::string like = kv["ID"] + " " + kv["ID_LIKE"];
  if (contains(like, "rhel") || contains(like, "fedora") || contains(like, "centos")) {
    info.Family = OSFamily::rhel;
    info.WebUser = "nginx";
  }
  return info;
}

void detectOS() {
  osInfo = OSInfo{};
  // Demo mode keeps the defaults of OSInfo: Debian 12 with systemd.
  if (demoMode) return;
  if (fileExists("/etc/os-release")) {
    bool systemd = osInfo.Systemd;
    osInfo = parseOSRelease(readFile("/etc/os-release"));
    osInfo.Systemd = systemd;
  }
  osInfo.Systemd = fileExists("/run/systemd/system");
}

Status nginxTest() {
  RunResult r = run("nginx", {"-t"});
  if (!r.ok()) return std::unexpected(wrap("nginx -t: {}", *r.err));
  return {};
}

// Going through service means that without systemd a failed reload signal falls back to starting
// nginx.
Status nginxReload() {
  return service(ServiceVerb::reload, "nginx");
}

Status nginxTestReload() {
  if (auto st = nginxTest(); !st) return st;
  return nginxReload();
}

Status service(ServiceVerb verb, const std::string& name) {
  using enum ServiceVerb;
  const bool systemd = osInfo.Systemd;
  // Placed before both branches, so LiteSpeed gets a restart for a reload with or without systemd.
  if (name == "lsws" && verb == reload) verb = restart;
  if (name == "lsws" && !systemd) {
    if (verb == enable) verb = start;
    return runS("/usr/local/lsws/bin/lswsctrl", {std::string(enumString(verb))});
  }
  if (systemd) {
    if (verb == enable) return runS("systemctl", {"enable", "--now", name});
    return runS("systemctl", {std::string(enumString(verb)), name});
  }
  const bool fpm = contains(name, "fpm");
  const bool cron = name == "cron" || name == "crond";
  const bool pureftpd = name.starts_with("pure-ftpd");
  // Stops have to be handled before the start branches: a stop that reached the php-fpm one, for
  // example, would end by launching a new master. Apache and named deal with stop in their own
  // branches.
  if (verb == stop) {
    if (name == "nginx") return runS("nginx", {"-s", "quit"});
    if (fpm) return runS("pkill", {"-f", fpmPattern(name)});
    if (name == "mariadb")
      return runS(have("mariadb-admin") ? "mariadb-admin" : "mysqladmin", {"shutdown"});
    if (cron) return runS("pkill", {"-x", name});
    if (pureftpd) return runS("pkill", {"-x", "pure-ftpd"});
  }
  if (name == "nginx") {
    // The reload signal needs a running master. When it fails, control falls through to a plain
    // start.
    if (verb == reload || verb == restart) {
      if (auto st = runS("nginx", {"-s", "reload"}); st) return st;
    }
    return runS("nginx", {});
  }
  if (fpm) {
    // The result is ignored because pkill also fails when nothing matched, as on a first start.
    // The pause gives the old master time to exit before the new one starts, and start, restart,
    // reload and enable all take this path.
    run("pkill", {"-f", fpmPattern(name)});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return runS(fpmBinary(name), {"-D"});
  }
  if (name == "mariadb") {
    // Only reload is turned away here, as a success with nothing done; stop has returned above.
    if (verb != start && verb != enable && verb != restart) return {};
    // The steps depend on their order: the system tables and the socket directories must exist
    // before mysqld_safe starts, and the sleep gives the server time to come up before the caller
    // goes on.
    return runS("bash",
                {"-c",
                 "[ -d /var/lib/mysql/mysql ] || (mariadb-install-db --user=mysql "
                 "--datadir=/var/lib/mysql >/dev/null 2>&1 || mysql_install_db --user=mysql "
                 ">/dev/null 2>&1); mkdir -p /run/mysqld /var/run/mariadb && chown mysql:mysql "
                 "/run/mysqld /var/run/mariadb; pgrep -x mariadbd >/dev/null || pgrep -x mysqld "
                 ">/dev/null || (nohup mysqld_safe >/dev/null 2>&1 &) ; sleep 4"});
  }
  if (name == "apache2" || name == "httpd") {
    std::string ctl = name == "httpd" ? "httpd" : "apache2ctl";
    if (verb == stop) return runS(ctl, {"-k", "stop"});
    // A successful graceful restart counts only if the process is found afterwards; otherwise
    // Apache is started outright.
    if (auto st = runS(ctl, {"-k", "graceful"}); st && serviceActive(name)) return st;
    return runS(ctl, {"-k", "start"});
  }
  if (name == "named") {
    if (verb == stop) return runS("rndc", {"stop"});
    // rndc can only reach a running named, so its failure leads to a start under the family's own
    // user.
    if (auto st = runS("rndc", {"reload"}); st) return st;
    return runS("named", {"-u", rhel() ? "named" : "bind"});
  }
  if (cron) return runS("bash", {"-c", "pgrep -x " + name + " >/dev/null || " + name});
  if (pureftpd) {
    run("pkill", {"-x", "pure-ftpd"});
    return runS("bash", {"-c", rhel() ? "pure-ftpd /etc/pure-ftpd/pure-ftpd.conf &"
                                      : "/usr/sbin/pure-ftpd-wrapper >/dev/null 2>&1 &"});
  }
  // Without systemd, a name that no branch knows reports success and nothing is run.
  return {};
}

bool serviceActive(const std::string& name) {
  if (demoMode) return true;
  if (osInfo.Systemd) {
    // The output matters even when the status is not zero ("inactive", "activating").
    auto r = run("systemctl", {"is-active", name});
    return trim(r.out) == "active";
  }
  std::string pattern;
  if (name == "nginx")
    pattern = "nginx: master";
  else if (name == "mariadb")
    pattern = "mariadbd|mysqld";
  else if (name == "apache2")
    pattern = "apache2 -k|/usr/sbin/apache2";
  else if (name == "httpd")
    pattern = "/usr/sbin/httpd";
  else if (name == "cron")
    pattern = "^cron";
  else if (name == "crond")
    pattern = "crond";
  else if (name == "pure-ftpd")
    pattern = "pure-ftpd \\(";
  else if (name == "named")
    pattern = "named -u|/usr/sbin/named";
  else if (contains(name, "fpm") && !phpVersionIn(name).empty())
    pattern = fpmPattern(name);
  else
    pattern = name;
  // pgrep -f matches the pattern as a regular expression against whole command lines and succeeds
  // when at least one process fits.
  return run("pgrep", {"-f", pattern}).ok();
}

Repos repoSettings() {
  std::scoped_lock lk(stateMu);
  return state.Settings.Repos;
}

namespace {

struct PkgManager {
  const char* program;
  std::vector<std::string> quiet;    // before the verb, when nobody watches the output
  std::vector<std::string> watched;  // before the verb, when the output is watched live
  std::vector<std::string> install;
  std::vector<std::string> remove;
  std::vector<std::string> update;
};

// A quiet run has half an hour: it can afford to sit out an unattended upgrade.
const PkgManager kApt{
    "apt-get",
    {"-o", "DPkg::Lock::Timeout=300"},
    {"-o", "Acquire::http::Timeout=20", "-o", "Acquire::https::Timeout=20", "-o",
     "Acquire::Retries=1", "-o", "DPkg::Lock::Timeout=60", "-o", "APT::Update::Error-Mode=any"},
    {"install", "-y", "--no-install-recommends"},
    {"purge", "-y"},
    {"update"}};
// dnf waits for the rpm lock by itself.
const PkgManager kDnf{"dnf",
                      {},
                      {"--setopt=timeout=20", "--setopt=retries=1"},
                      {"install", "-y"},
                      {"remove", "-y"},
                      {"makecache"}};

constexpr auto kPkgLimit = std::chrono::minutes(30);

Status runPkg(PkgOp op, const std::vector<std::string>& packages) {
  Cmd c = pkgCommand(op, packages);
  // A removal keeps the default limit of Cmd.
  if (op != PkgOp::remove) c.limit = kPkgLimit;
  return runCmd(c).toStatus();
}

}  // namespace

// Joins options, verb and packages in that order. A quiet install of nginx on Debian becomes
// "apt-get -o DPkg::Lock::Timeout=300 install -y --no-install-recommends nginx". Running it and
// taking pkgMu are left to the caller.
Cmd pkgCommand(PkgOp op, const std::vector<std::string>& packages, bool watched) {
  const PkgManager& m = rhel() ? kDnf : kApt;
  Cmd c;
  c.program = m.program;
  c.args = watched ? m.watched : m.quiet;
  const auto& verb = op == PkgOp::install ? m.install : op == PkgOp::remove ? m.remove : m.update;
  c.args.insert(c.args.end(), verb.begin(), verb.end());
  c.args.insert(c.args.end(), packages.begin(), packages.end());
  return c;
}

PkgLock::PkgLock() : lock_(pkgMu) {}

// The unnamed PkgLock is never read: it makes the caller show that pkgMu is held.
Status pkgInstall(const PkgLock&, const std::vector<std::string>& packages) {
  return runPkg(PkgOp::install, packages);
}

// Holds pkgMu for this one run. Code that already has a PkgLock must use the other overload,
// because locking a std::mutex twice from one thread is undefined.
Status pkgInstall(const std::vector<std::string>& packages) {
  PkgLock lock;
  return pkgInstall(lock, packages);
}

Status pkgRemove(const PkgLock&, const std::vector<std::string>& packages) {
  return runPkg(PkgOp::remove, packages);
}

Status pkgRemove(const std::vector<std::string>& packages) {
  PkgLock lock;
  return pkgRemove(lock, packages);
}

// With no packages the verb ends the command: "update" for apt-get, "makecache" for dnf.
Status pkgUpdate(const PkgLock&) {
  return runPkg(PkgOp::update, {});
}

}  // namespace zv
