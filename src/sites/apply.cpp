#include "sites/apply.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/files.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/os.h"
#include "core/phpnames.h"
#include "core/run.h"
#include "php/runtime.h"
#include "sites/backends.h"
#include "sites/render.h"

namespace zv {

namespace {

struct Saved {
  std::string path;
  std::string data;
  bool exists = false;
};

// Reads a file under the root prefix, telling "missing" apart from "unreadable".
Result<Saved> readSaved(const std::string& path) {
  Saved s{path, "", false};
  std::ifstream in(P(path), std::ios::binary);
  if (!in) {
    if (errno == ENOENT || errno == ENOTDIR) return s;
    return fail(fmt::format("{}: {}", path, std::strerror(errno)));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail(fmt::format("{}: ошибка чтения", path));
  s.data = ss.str();
  s.exists = true;
  return s;
}

std::string apacheService() {
  return osInfo.Family == "rhel" ? "httpd" : "apache2";
}

}  // namespace

Status nginxTestReload() {
  RunResult r = run("nginx", {"-t"});
  if (!r.ok()) return std::unexpected(wrap("nginx -t: {}", *r.err));
  return service("reload", "nginx");
}

bool nginxOldHTTP2() {
  static std::once_flag once;
  static bool old = false;
  std::call_once(once, [] {
    if (demoMode) return;
    old = oldHTTP2From(run("nginx", {"-v"}).out);
  });
  return old;
}

Result<std::function<Status()>> snapshotSiteRuntime(const Site& site, const std::string& prevPHP) {
  std::vector<std::string> versions;
  for (const auto& v : {prevPHP, site.PHP})
    if (!v.empty() && std::find(versions.begin(), versions.end(), v) == versions.end())
      versions.push_back(v);
  std::vector<std::string> paths{vhostPath(site.Domain), apacheSitePath(site.Domain)};
  for (const auto& v : versions) paths.push_back(poolPath(v, site.Domain));

  std::vector<Saved> saved;
  for (const auto& p : paths) {
    auto s = readSaved(p);
    if (!s) return std::unexpected(s.error());
    saved.push_back(std::move(*s));
  }
  return [saved = std::move(saved), versions]() -> Status {
    std::vector<std::string> errs;
    for (const auto& s : saved) {
      Status st = s.exists ? writeFile(s.path, s.data, 0644) : removeFile(s.path);
      if (!st) errs.push_back(st.error().text);
    }
    for (const auto& v : versions)
      if (auto st = service("restart", phpService(v)); !st) errs.push_back(st.error().text);
    if (apacheInstalled())
      if (auto st = service("reload", apacheService()); !st) errs.push_back(st.error().text);
    if (auto st = nginxTestReload(); !st) errs.push_back(st.error().text);
    if (errs.empty()) return {};
    std::string text;
    for (const auto& e : errs) text += (text.empty() ? "" : "\n") + e;
    return fail(text);
  };
}

Status applySite(const Site& site, const std::string& prevPHP) {
  const SiteUser* found = findUser(site.User);
  if (!found) return userErr("Нет пользователя {}", site.User);
  const SiteUser owner = *found;
  const std::string& d = site.Domain;

  std::function<Status()> snapshotRollback, olsRollback;
  if (site.Backend == "openlitespeed" || fileExists(olsSitePath(d))) {
    auto snap = snapshotSiteRuntime(site, prevPHP);
    if (!snap) return std::unexpected(snap.error());
    snapshotRollback = std::move(*snap);
  }

  auto steps = [&]() -> Status {
    VhostEnv env{owner.Home, findCert(site.SSL), nginxOldHTTP2()};
    auto vhost = renderVhost(site, env);
    if (!vhost) return std::unexpected(vhost.error());

    const std::string custom = customPath(d);
    if (!fileExists(custom)) {
      auto st = writeFile(
          custom, "# Свои правила nginx для " + d + " (подключаются внутрь server {})\n", 0644);
      if (!st) return st;
    }

    const bool leftVersion = !prevPHP.empty() && prevPHP != site.PHP;
    if (leftVersion) {
      (void)removeFile(poolPath(prevPHP, d));
      (void)service("restart", phpService(prevPHP));
    }

    if (site.Mode == "php" && !site.PHP.empty()) {
      auto installed = phpInstalled();
      if (std::find(installed.begin(), installed.end(), site.PHP) == installed.end())
        return userErr("PHP {} не установлен (раздел PHP)", site.PHP);
      auto pool = renderPool(site, PoolEnv{owner.Home, osInfo.WebUser, {}});
      if (!pool) return std::unexpected(pool.error());
      if (!fileExists(kFPMSockDir))
        if (auto st = mkdirAll(kFPMSockDir, 0755); !st) return st;
      const std::string pp = poolPath(site.PHP, d);
      if (readFile(pp) != *pool) {
        if (auto st = writeFile(pp, *pool, 0644); !st) return st;
        if (auto st = service("restart", phpService(site.PHP)); !st) return st;
      }
    } else if (!prevPHP.empty() && !leftVersion) {
      // The site left PHP mode while keeping its version: its pool goes.
      (void)removeFile(poolPath(prevPHP, d));
      (void)service("restart", phpService(prevPHP));
    }

    auto ols = applyOLS(site);
    if (!ols) return std::unexpected(ols.error());
    olsRollback = std::move(*ols);

    if (auto st = applyApache(site, owner); !st) return st;

    const std::string vp = vhostPath(d);
    const bool existed = fileExists(vp);
    const std::string before = existed ? readFile(vp) : "";
    if (auto st = writeFile(vp, *vhost, 0644); !st) return st;
    if (auto st = nginxTestReload(); !st) {
      Status back = existed ? writeFile(vp, before, 0644) : removeFile(vp);
      if (!back) logf("{}: не удалось вернуть прежний файл: {}", vp, back.error().text);
      return st;
    }
    return {};
  };

  Status result = steps();
  if (!result) {
    Error err = result.error();
    if (olsRollback)
      if (auto st = olsRollback(); !st) err = wrap("{}; откат: " + st.error().text, err);
    if (snapshotRollback)
      if (auto st = snapshotRollback(); !st)
        err = wrap("{}; восстановление сайта: " + st.error().text, err);
    return std::unexpected(err);
  }
  return {};
}

}  // namespace zv
