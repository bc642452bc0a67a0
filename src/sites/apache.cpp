// Apache behind nginx: installed and configured once, then one virtual host per site on
// 127.0.0.1:8080 handing PHP to the site's own PHP-FPM pool.
#include <mutex>

#include "core/apply.h"
#include "core/files.h"
#include "core/fsops.h"
#include "core/locks.h"
#include "core/names.h"
#include "core/os.h"
#include "core/run.h"
#include "sites/backends.h"
#include "sites/render.h"

namespace zv {

namespace {

std::string siteDir() {
  return rhel() ? "/etc/httpd/zenivolta" : "/etc/apache2/zenivolta";
}
// The file the panel writes into Apache's own configuration; its presence is what "configured"
// means, whoever installed the package.
std::string panelConf() {
  return rhel() ? "/etc/httpd/conf.d/zenivolta.conf" : "/etc/apache2/conf-enabled/zenivolta.conf";
}

Status testStatus() {
  auto [out, ok] = apacheTest();
  if (!ok) return userErr("Apache: {}", out);
  return {};
}
Status reload() {
  return service(ServiceVerb::reload, apacheService());
}

// Apache on RHEL runs as "apache", not as the web server's user that every site group already
// holds: it joins the site owner's group to read group-readable site files (never the other
// way round, which would hand the owner Apache's own files).
void joinSiteGroup(const std::string& user) {
  (void)run("usermod", {"-aG", user, "apache"});
}

}  // namespace

std::string apacheService() {
  return rhel() ? "httpd" : "apache2";
}

bool apacheInstalled() {
  return fileExists(rhel() ? "/usr/sbin/httpd" : "/usr/sbin/apache2");
}

bool apacheConfigured() {
  return fileExists(panelConf());
}

std::pair<std::string, bool> apacheTest() {
  RunResult r = run(rhel() ? "httpd" : "apache2ctl", {"-t"});
  return {r.out, r.ok()};
}

Status ensureApache() {
  PkgLock pk;
  if (!apacheInstalled())
    if (auto st = pkgInstall(pk, {apacheService()}); !st)
      return userErr("Не удалось установить Apache: {}", firstLine(st.error().text));
  const std::string dir = siteDir();
  (void)mkdirAll(dir, 0755);
  // Every step below is checked by the configuration test at the end, not one by one.
  if (rhel()) {
    const std::string main = readFile("/etc/httpd/conf/httpd.conf");
    if (!main.empty()) (void)writeFile("/etc/httpd/conf/httpd.conf", commentListen(main), 0644);
    (void)removeFile("/etc/httpd/conf.d/welcome.conf");
    if (fileExists("/etc/httpd/conf.d/ssl.conf"))
      (void)renameNoReplace("/etc/httpd/conf.d/ssl.conf", "/etc/httpd/conf.d/ssl.conf.disabled");
    (void)writeFile(panelConf(),
                    "# ZENIVOLTA\nListen 127.0.0.1:" + std::string(kApachePort) +
                        "\nIncludeOptional " + dir + "/*.conf\n",
                    0644);
    // The PHP-FPM sockets belong to the web server's group.
    (void)run("usermod", {"-aG", osInfo.WebUser, "apache"});
    std::vector<std::string> users;
    {
      std::scoped_lock lk(stateMu);
      for (const auto& u : state.Users) users.push_back(u.Name);
    }
    for (const auto& u : users) joinSiteGroup(u);
    (void)run("setsebool", {"-P", "httpd_can_network_connect", "1"});
  } else {
    (void)writeFile("/etc/apache2/ports.conf",
                    "# ZENIVOLTA: Apache работает за nginx\nListen 127.0.0.1:" +
                        std::string(kApachePort) + "\n",
                    0644);
    (void)writeFile("/etc/apache2/conf-available/zenivolta.conf",
                    "# ZENIVOLTA\nServerName localhost\nIncludeOptional " + dir + "/*.conf\n",
                    0644);
    (void)run("a2enconf", {"zenivolta"});
    (void)run("a2dissite", {"000-default"});
    (void)run("a2enmod",
              {"proxy_fcgi", "setenvif", "rewrite", "remoteip", "headers", "expires", "mpm_event"});
  }
  if (auto [out, ok] = apacheTest(); !ok) return userErr("Конфигурация Apache: {}", out);
  return service(ServiceVerb::enable, apacheService());
}

Result<AppliedChange> applyApache(const Site& site, const SiteUser& owner) {
  const std::string path = apacheSitePath(site.Domain);
  const bool wanted = site.Mode == SiteMode::php && site.Backend == WebBackend::apache;
  if (!wanted && !fileExists(path)) return AppliedChange{};

  if (!wanted) {
    auto kept = AppliedChange::keep({path}, reload);
    if (!kept) return std::unexpected(kept.error());
    // Leaving Apache: nothing of the site may stay behind it; a failed reload only delays that.
    (void)removeFile(path);
    (void)reload();
    return kept;
  }
  if (rhel()) joinSiteGroup(site.User);
  auto text = renderApacheSite(site);
  if (!text) return std::unexpected(text.error());
  if (fileExists(path) && readFile(path) == *text) return AppliedChange{};
  ApplyPlan plan;
  plan.files = {FileWrite{path, *text, 0644}};
  plan.test = testStatus;
  plan.reload = reload;
  return AppliedChange::apply(plan);
}

}  // namespace zv
