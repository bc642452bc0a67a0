#include <sys/stat.h>
#include <cerrno>

#include "api/jobs.h"
#include "core/files.h"
#include "core/globals.h"
#include "core/locks.h"
#include "core/log.h"
#include "core/names.h"
#include "core/os.h"
#include "core/paths.h"
#include "core/phpnames.h"
#include "core/run.h"
#include "dns/apply.h"
#include "dns/handoff.h"
#include "php/php.h"
#include "sites/apply.h"
#include "sites/backends.h"
#include "sites/model.h"
#include "sites/recover.h"
#include "sites/render.h"
#include "sites/sites.h"
#include "sites/tenant.h"

namespace zv {

namespace {

void progress(Job* job, const std::string& stage) {
  if (job) job->progress(stage);
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

std::string placeholderPage(const std::string& title) {
  const std::string t = htmlEscape(title);
  return "<!doctype html>\n<html lang=\"ru\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<title>" +
         t +
         "</title>\n"
         "<style>body{margin:0;min-height:100vh;display:flex;align-items:center;"
         "justify-content:center;background:#f5f6f8;color:#222;text-align:center;"
         "font-family:system-ui,-apple-system,\"Segoe UI\",Roboto,sans-serif}</style>\n"
         "</head>\n<body>\n<main>\n<h1>" +
         t +
         "</h1>\n"
         "<p>Сайт создан. Загрузите файлы в папку сайта.</p>\n</main>\n</body>\n</html>\n";
}

std::string userFromDomain(const std::string& domain) {
  return firstFreeUser(userBase(domain), [](const std::string& c) {
    if (findUser(c)) return true;
    return !demoMode && run("id", {c}).ok();
  });
}

Result<SiteUser> ensureUser(const std::string& name) {
  if (const SiteUser* u = findUser(name)) return *u;
  if (!validUserName(name)) return userErr("{}", kUserNameMsg);
  // The web server's user joins the owner's group below: an account of the system itself
  // (root, daemon, shadow, disk ...) or the web server's own must never be that owner.
  if (name == osInfo.WebUser) return userErr(kSystemUserMsg, name);
  const std::string home = "/var/www/" + name;
  bool exists = false;
  if (!demoMode) {
    RunResult id = run("id", {name});
    if (id.ok()) {
      auto uid = uidFromId(id.out);
      if (!uid || systemUid(*uid)) return userErr(kSystemUserMsg, name);
      exists = true;
    }
  }
  if (!exists) {
    RunResult r = run("useradd", {"-m", "-d", home, "-s", "/bin/bash", "-U", name});
    if (!r.ok()) return std::unexpected(*r.err);
  }
  // The home sits in root's /var/www, so its own entry cannot be swapped; everything below it
  // is made by the user (an adopted account may have a home full of its own links already).
  // Its logs are not here: data/logs becomes a link to their root-owned folder on apply.
  if (demoMode) {
    for (const char* sub : {"data", "data/www", "data/tmp", "data/backup"})
      (void)mkdirAll(home + "/" + sub, 0750);
  } else {
    struct stat st {};
    if (::lstat(P(home).c_str(), &st) != 0 && errno == ENOENT) {
      (void)mkdirAll("/var/www", 0755);
      (void)::mkdir(P(home).c_str(), 0750);
    }
    if (::lstat(P(home).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return userErr("Домашняя папка {} пользователя {} не создана или это не папка", home, name);
    (void)run("chown", {"-h", name + ":" + name, home});
    auto mk = runAsUser(
        name, "mkdir", {"-p", "--", home + "/data/www", home + "/data/tmp", home + "/data/backup"});
    if (mk) mk = runAsUser(name, "chmod", {"750", home, home + "/data", home + "/data/www"});
    if (mk) mk = runAsUser(name, "chmod", {"700", home + "/data/tmp", home + "/data/backup"});
    if (!mk)
      return userErr("Не удалось создать папки пользователя {}: {}", name,
                     firstLine(mk.error().text));
  }
  // The web server's user joins the site user's group: that is how nginx and PHP reach
  // group-readable site files.
  (void)run("usermod", {"-aG", name, osInfo.WebUser});
  if (rhel()) (void)run("restorecon", {"-R", home});
  SiteUser u{name, home, Time::now()};
  state.Users.push_back(u);
  return u;
}

Undo undoNewUser(const std::string& name) {
  if (findUser(name) || !validUserName(name)) return {};
  if (!demoMode && run("id", {name}).ok()) return {};
  const bool hadHome = fileExists("/var/www/" + name);
  return [name, hadHome]() -> Status {
    std::vector<std::string> args;
    if (!hadHome) args.push_back("-r");
    args.push_back(name);
    RunResult r = run("userdel", args);
    return r.toStatus();
  };
}

namespace {

// Every check of the form against the state. Caller holds stateMu.
Status checkAgainstState(const SiteForm& f, const std::vector<std::string>& aliases) {
  std::vector<std::string> names{f.Domain};
  names.insert(names.end(), aliases.begin(), aliases.end());
  if (fileExists(kPanelAddressConf) && !state.Settings.PanelDomain.empty())
    for (const auto& n : names)
      if (n == state.Settings.PanelDomain)
        return userErr("Имя {} назначено самой панели. Используйте другое имя для сайта", n);
  const Site* existing = findSite(f.Domain);
  if (f.Edit && !existing) return userErr("Сайт {} не найден", f.Domain);
  if (!f.Edit && existing) return userErr("Сайт {} уже есть", f.Domain);
  for (const auto& n : names)
    if (const Site* other = siteServing(n, f.Domain))
      return userErr("Имя {} уже занято сайтом {}", n, other->Domain);
  if (!f.SSL.empty() && !findCert(f.SSL)) return userErr("Нет сертификата {}", f.SSL);
  return {};
}

// The servers the site runs on, installed and set up when missing; a PHP site without a version
// gets the default one. Long package runs: stateMu must not be held (pkgMu comes before it).
Status prepareServers(Job* job, SiteForm& f) {
  if (f.Mode == SiteMode::php && f.PHP.empty()) {
    f.PHP = defaultPHP();
    if (f.PHP.empty())
      return userErr(
          "PHP не установлен. Установите версию в разделе PHP или выберите режим «Без PHP»");
  }
  if (f.Backend == WebBackend::openlitespeed)
    if (auto st = ensureOLSJob(job); !st) return st;
  if (f.Backend == WebBackend::apache && !apacheConfigured()) {
    progress(job, "Установка и настройка Apache");
    if (auto st = ensureApache(); !st) return st;
  }
  if (f.Mode == SiteMode::php && !contains(phpInstalled(), f.PHP)) {
    if (!contains(phpVersions, f.PHP)) return userErr("Неизвестная версия PHP {}", f.PHP);
    progress(job, "Установка PHP " + f.PHP + " (может занять несколько минут)");
    if (auto st = phpInstall(f.PHP); !st)
      return userErr("Не удалось установить PHP {}: {}", f.PHP, firstLine(st.error().text));
  }
  return {};
}

// A new site's owner (made when missing) and folder with its placeholder page, in a record that
// has only those. Caller holds stateMu.
Result<Site> newSiteRecord(const SiteForm& f, const std::string& title, std::vector<Undo>& done) {
  const std::string owner = f.User.empty() ? userFromDomain(f.Domain) : f.User;
  Undo dropUser = undoNewUser(owner);
  auto user = ensureUser(owner);
  if (!user) return std::unexpected(user.error());
  // A new account goes again with its home and so with the folder made in it; a recorded or
  // adopted one stays, and the new folder with it (the owner's own, made as the owner).
  done.push_back(std::move(dropUser));
  Site site;
  site.Domain = f.Domain;
  site.User = owner;
  site.Root = user->Home + "/data/www/" + f.Domain;
  site.Created = Time::now();
  if (!f.Root.empty()) {
    auto [full, inside] = safeUnder(user->Home, f.Root);
    if (!inside) return userErr("Папка сайта должна быть внутри {}", user->Home);
    site.Root = full;
  }
  if (auto st = refuseLinkedPath(user->Home, site.Root); !st) return std::unexpected(st.error());
  // Made by the user, so nothing here needs handing over with a chown afterwards.
  if (auto st = makeSiteFolder(owner, site.Root, placeholderPage(title)); !st)
    return userErr("Не удалось создать папку сайта {}: {}", site.Root, firstLine(st.error().text));
  return site;
}

// An edited site's folder, moved where the form asks (inside the owner's home; made by the
// owner when missing). Caller holds stateMu.
Status moveSiteRoot(Site& site, const std::string& wanted) {
  if (wanted.empty() || wanted == site.Root) return {};
  const SiteUser* owner = findUser(site.User);
  if (!owner) return userErr("Нет пользователя {}", site.User);
  auto [full, inside] = safeUnder(owner->Home, wanted);
  if (!inside) return userErr("Папка сайта должна быть внутри {}", owner->Home);
  if (full == site.Root) return {};
  if (auto st = refuseLinkedPath(owner->Home, full); !st) return st;
  if (auto st = makeSiteFolder(site.User, full, ""); !st)
    return userErr("Не удалось создать папку сайта {}: {}", full, firstLine(st.error().text));
  site.Root = full;
  return {};
}

}  // namespace

// webMu is held throughout: no other site job, and not the panel-address job, runs meanwhile.
// stateMu is taken twice. First briefly, so that a form the state already refuses costs no
// install; then the servers are installed without it (package runs take minutes, and pkgMu
// comes before stateMu); then it is held to the end. Nothing is reserved between the two: a
// site may be deleted or suspended, a certificate removed, the panel's name changed. So every
// check is made again under the second lock, and only what it finds counts. From the intent
// record on, the change is one cycle: a step that fails, or a save that is refused, leaves no
// record, no new user, no site files and no address records.
Result<Site> createSiteJob(Job* job, const SiteIn& in) {
  progress(job, "Ожидание других операций с сайтами");
  std::scoped_lock web(webMu);
  progress(job, "Проверка домена и параметров сайта");

  std::vector<std::string> aliases;
  auto norm = normalizeForm(in, aliases);
  if (!norm) return std::unexpected(norm.error());
  SiteForm f = std::move(*norm);
  const std::string& domain = f.Domain;
  {
    std::scoped_lock lk(stateMu);
    if (auto st = checkAgainstState(f, aliases); !st) return std::unexpected(st.error());
  }
  if (auto st = prepareServers(job, f); !st) return std::unexpected(st.error());

  progress(job, "Создание каталогов и настройка сайта");
  std::scoped_lock lk(stateMu);
  if (auto st = checkAgainstState(f, aliases); !st) return std::unexpected(st.error());
  Site* existing = findSite(domain);
  // From here on files change: a panel killed before the state is saved finds this record
  // at its next start and brings the site's files in line with the state.
  auto intent = SiteIntent::begin(existing ? SiteOp::edit : SiteOp::create, domain);
  if (!intent) return std::unexpected(intent.error());

  Site saved;
  auto st = changeStateInSteps([&](std::vector<Undo>& done) -> Status {
    Site site;
    std::string prevPHP;
    if (existing) {
      site = *existing;
      prevPHP = site.Mode == SiteMode::php ? site.PHP : "";
      if (auto moved = moveSiteRoot(site, f.Root); !moved) return moved;
    } else {
      auto made = newSiteRecord(f, trim(in.Domain), done);
      if (!made) return std::unexpected(made.error());
      site = std::move(*made);
    }
    if (rootUnsafe(site.Root))
      return userErr("{}", f.Backend == WebBackend::openlitespeed ? kOLSRootMsg : kRootUnsafeMsg);
    applyForm(site, f, aliases);

    progress(job, "Проверка конфигураций и перезапуск веб-сервера");
    auto zones = keepZones(domain);
    if (!zones) return std::unexpected(zones.error());
    // A refused apply has put every file back (a new site's files are gone again).
    if (auto applied = applySite(site, prevPHP); !applied) return applied;
    // Run once the state is back as it was: the site's files follow it.
    done.push_back([domain] { return alignSiteFiles(domain); });
    done.push_back([kept = std::move(*zones)] { return kept.undo(); });

    if (existing)
      *existing = site;
    else
      state.Sites.push_back(site);
    dnsForSite(domain, site.Aliases, !existing && f.CreateZone);
    saved = std::move(site);
    return {};
  });
  if (!st) return std::unexpected(st.error());
  logf("сайт {} сохранён", domain);
  return saved;
}

Status deleteSite(const std::string& domain, bool removeFiles) {
  std::scoped_lock lk(stateMu);
  const Site* found = findSite(domain);
  if (!found) return userErr("Сайт не найден");
  const Site site = *found;
  const SiteUser* owner = findUser(site.User);
  const bool ownFolder = owner && site.Root.starts_with(owner->Home + "/data/www/") &&
                         site.Root.size() > owner->Home.size() + 10;
  // A folder reached through a link is not the site's: refused before anything goes.
  if (removeFiles && ownFolder)
    if (auto st = refuseLinkedPath(owner->Home, site.Root); !st)
      return userErr("Файлы сайта не удалены: {}", st.error().text);
  auto intent = SiteIntent::begin(SiteOp::remove, domain);
  if (!intent) return std::unexpected(intent.error());

  auto st = changeStateLocked([&]() -> Result<Undo> {
    if (auto removed = removeSiteFiles(site); !removed) return std::unexpected(removed.error());
    // nginx's verdict does not stop the deletion: the site's own block is gone either way.
    (void)nginxTestReload();
    state.Sites.erase(std::find_if(state.Sites.begin(), state.Sites.end(),
                                   [&](const Site& s) { return s.Domain == domain; }));
    // The site's data and its own rules go only once the record is gone for good: a refused
    // save brings the site back whole.
    return Undo([domain] { return alignSiteFiles(domain); });
  });
  if (!st) return st;

  if (removeFiles && ownFolder)
    if (auto st = removeSiteFolder(site.User, site.Root); !st)
      logf("сайт {}: файлы удалены не все: {}", domain, firstLine(st.error().text));
  (void)removeFile(customPath(domain));
  logf("сайт {} удалён", domain);
  return {};
}

}  // namespace zv
