#include "sites/apply.h"

#include <algorithm>
#include <mutex>

#include "core/apply.h"
#include "core/files.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/os.h"
#include "core/phpnames.h"
#include "core/run.h"
#include "php/php.h"
#include "sites/backends.h"
#include "sites/render.h"
#include "sites/tenant.h"

namespace zv {

bool nginxOldHTTP2() {
  static std::once_flag once;
  static bool old = false;
  std::call_once(once, [] {
    if (demoMode) return;
    old = oldHTTP2From(run("nginx", {"-v"}).out);
  });
  return old;
}

Result<AppliedChange> snapshotSiteRuntime(const Site& site, const std::string& prevPHP) {
  std::vector<std::string> versions;
  for (const auto& v : {prevPHP, site.PHP})
    if (!v.empty() && std::find(versions.begin(), versions.end(), v) == versions.end())
      versions.push_back(v);
  std::vector<std::string> paths{vhostPath(site.Domain), apacheSitePath(site.Domain)};
  for (const auto& v : versions) paths.push_back(poolPath(v, site.Domain));

  return AppliedChange::keep(std::move(paths), [versions]() -> Status {
    std::vector<std::string> errs;
    for (const auto& v : versions)
      if (auto st = service(ServiceVerb::restart, phpService(v)); !st)
        errs.push_back(st.error().text);
    // Only an Apache the panel configured: a reload of one it never set up would start it on
    // its stock configuration, port 80 included.
    if (apacheConfigured())
      if (auto st = service(ServiceVerb::reload, apacheService()); !st)
        errs.push_back(st.error().text);
    if (auto st = nginxTestReload(); !st) errs.push_back(st.error().text);
    if (errs.empty()) return {};
    std::string text;
    for (const auto& e : errs) text += (text.empty() ? "" : "\n") + e;
    return fail(text);
  });
}

Status applySite(const Site& site, const std::string& prevPHP) {
  const SiteUser* found = findUser(site.User);
  if (!found) return userErr("Нет пользователя {}", site.User);
  const SiteUser owner = *found;
  const std::string& d = site.Domain;

  // What is already applied when a later step fails, in the order it was applied.
  std::vector<AppliedChange> applied;
  if (site.Backend == WebBackend::openlitespeed || fileExists(olsSitePath(d))) {
    auto snap = snapshotSiteRuntime(site, prevPHP);
    if (!snap) return std::unexpected(snap.error());
    applied.push_back(std::move(*snap));
  }

  auto steps = [&]() -> Status {
    // Before any configuration names them: nginx's master creates a missing log file as root.
    if (auto st = prepareSiteLogs(site, owner); !st) return st;
    VhostEnv env{findCert(site.SSL), nginxOldHTTP2()};
    auto vhost = renderVhost(site, env);
    if (!vhost) return std::unexpected(vhost.error());

    ApplyPlan plan;
    const std::string custom = customPath(d);
    if (!fileExists(custom))
      plan.files.push_back(
          {custom, "# Свои правила nginx для " + d + " (подключаются внутрь server {})\n", 0644});

    const bool php = site.Mode == SiteMode::php && !site.PHP.empty();
    // The pool of a version the site leaves goes only together with the new configuration:
    // should anything after it fail, the old pool comes back with the old server block.
    const std::string retire = !prevPHP.empty() && (!php || prevPHP != site.PHP) ? prevPHP : "";
    bool poolChanged = false;
    if (php) {
      auto installed = phpInstalled();
      if (std::find(installed.begin(), installed.end(), site.PHP) == installed.end())
        return userErr("PHP {} не установлен (раздел PHP)", site.PHP);
      auto pool = renderPool(site, PoolEnv{owner.Home, osInfo.WebUser, {}});
      if (!pool) return std::unexpected(pool.error());
      if (!fileExists(kFPMSockDir))
        if (auto st = mkdirAll(kFPMSockDir, 0755); !st) return st;
      const std::string pp = poolPath(site.PHP, d);
      if (readFile(pp) != *pool) {
        plan.files.push_back({pp, *pool, 0644});
        poolChanged = true;
      }
    }
    if (!retire.empty()) plan.removes.push_back(poolPath(retire, d));

    auto ols = applyOLS(site);
    if (!ols) return std::unexpected(ols.error());
    applied.push_back(std::move(*ols));

    auto apache = applyApache(site, owner);
    if (!apache) return std::unexpected(apache.error());
    applied.push_back(std::move(*apache));

    plan.files.push_back({vhostPath(d), *vhost, 0644});
    // Run again on the restored files after a failure, which puts both services back on the
    // old pools. The old version restarts before the new one: the pools share the socket
    // path, and a master that stops removes its socket file.
    plan.test = [&]() -> Status {
      if (poolChanged) {
        RunResult t = run(phpFPMBin(site.PHP), {"-t"});
        if (!t.ok()) return std::unexpected(wrap("php-fpm -t: {}", *t.err));
      }
      if (!retire.empty()) (void)service(ServiceVerb::restart, phpService(retire));
      if (poolChanged)
        if (auto st = service(ServiceVerb::restart, phpService(site.PHP)); !st) return st;
      return nginxTest();
    };
    plan.reload = nginxReload;
    return applyFiles(plan);
  };

  Status result = steps();
  if (result) return {};
  // Last applied first: a refused nginx test must not leave Apache or OpenLiteSpeed serving
  // the new configuration, and the site's own files come back last, over them.
  Error err = result.error();
  for (auto it = applied.rbegin(); it != applied.rend(); ++it)
    if (auto st = it->undo(); !st) err = wrap("{}; откат: " + st.error().text, err);
  return std::unexpected(err);
}

Status removeSiteFiles(const Site& site) {
  const std::string& d = site.Domain;
  Site gone = site;
  gone.Backend = WebBackend::none;
  gone.Mode = SiteMode::files;
  if (auto ols = applyOLS(gone); !ols) return std::unexpected(ols.error());

  (void)removeFile(vhostPath(d));
  if (fileExists(apacheSitePath(d))) {
    (void)removeFile(apacheSitePath(d));
    (void)service(ServiceVerb::reload, apacheService());
  }
  // Every version's pool of the site, not only the recorded one: a change of version that was
  // cut short may have left the other.
  dropSitePools(d, "");
  return {};
}

void dropSitePools(const std::string& domain, const std::string& keep) {
  const auto installed = phpInstalled();
  for (const auto& v : phpVersions) {
    if (v == keep || !fileExists(poolPath(v, domain))) continue;
    (void)removeFile(poolPath(v, domain));
    if (std::find(installed.begin(), installed.end(), v) != installed.end())
      (void)service(ServiceVerb::restart, phpService(v));
  }
}

}  // namespace zv
