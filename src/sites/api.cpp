/*
 * Answers the panel's requests about sites and their system users. Handlers that take input bind
 * it to a form first, then work on the shared state and return JSON or an error; registerSites
 * ties them to action names. Saving and deleting a site go through createSiteJob and deleteSite,
 * which lock stateMu themselves, so those handlers must not hold it; the others lock it here
 * around their use of the state. A site is saved either in a job whose id is returned or within
 * the request, and both ways may go on to its certificate.
 */
#include <algorithm>

#include "api/api.h"
#include "api/jobs.h"
#include "certs/autossl.h"
#include "core/apply.h"
#include "core/change.h"
#include "core/files.h"
#include "core/locks.h"
#include "core/names.h"
#include "core/os.h"
#include "core/phpnames.h"
#include "php/php.h"
#include "sites/apply.h"
#include "sites/backends.h"
#include "sites/recover.h"
#include "sites/render.h"
#include "sites/sites.h"

namespace zv {

namespace {

struct DomainIn {
  std::string Domain;
};
// Boost.Describe shows generic code only the members listed here, so a field added to a struct
// must be added to its description too.
BOOST_DESCRIBE_STRUCT(DomainIn, (), (Domain))

struct CustomIn {
  std::string Domain;
  std::string Text;
};
BOOST_DESCRIBE_STRUCT(CustomIn, (), (Domain, Text))

struct SuspendIn {
  std::string Domain;
  bool Suspend = false;
};
BOOST_DESCRIBE_STRUCT(SuspendIn, (), (Domain, Suspend))

struct DeleteIn {
  std::string Domain;
  // False by default, so the site's folder goes only when the request asks for it.
  bool Files = false;
};
BOOST_DESCRIBE_STRUCT(DeleteIn, (), (Domain, Files))

struct NameIn {
  std::string Name;
};
BOOST_DESCRIBE_STRUCT(NameIn, (), (Name))

void rememberEmail(const std::string& email) {
  // An empty or invalid address leaves the remembered one as it was.
  if (email.empty() || !validEmail(email)) return;
  // Only a convenience: the site is saved already, and a refused save leaves its notice.
  (void)changeState([&]() -> Result<Undo> {
    state.Settings.Email = email;
    // The undo is empty because only the state changed; no file has to be put back.
    return Undo{};
  });
}

Result<json::value> sitesStart(Req& r) {
  SiteIn form;
  if (auto st = r.Bind(form); !st) return std::unexpected(st.error());
  // Converted before the job starts, so a bad domain is refused at once and the job keys, the
  // titles and the saved form all carry the same spelling.
  auto domain = toASCII(form.Domain);
  if (!domain) return std::unexpected(domain.error());
  form.Domain = *domain;
  const std::string owner = r.S.User;
  std::string id = startJob(
      "site:" + *domain, "Сайт " + *domain, owner, [form, owner](Job& job) -> Result<json::value> {
        auto site = createSiteJob(&job, form);
        if (!site) return std::unexpected(site.error());
        rememberEmail(form.Email);
        const std::string d = form.Domain;
        // The certificate gets a job of its own once the site is stored: a failed issue is
        // reported there and leaves this job's success standing.
        if (form.AutoSSL)
          startJob("ssl:" + d, "SSL для " + d, owner, [d](Job& ssl) -> Result<json::value> {
            ssl.progress("Проверка DNS и выпуск сертификата");
            auto text = autoSSLSite(d, true);
            if (!text) return std::unexpected(text.error());
            return json::value(json::object{{"info", *text}});
          });
        return json::value(json::object{{"info", "Сайт сохранён"}, {"domain", d}});
      });
  return json::value(json::object{{"job", id}});
}

Result<json::value> sitesSave(Req& r) {
  SiteIn form;
  if (auto st = r.Bind(form); !st) return std::unexpected(st.error());
  // Without a job the progress stages are dropped and the request waits for the whole save,
  // package installs included.
  auto site = createSiteJob(nullptr, form);
  if (!site) return std::unexpected(site.error());
  rememberEmail(form.Email);
  if (site->AutoSSL) {
    auto text = autoSSLSite(site->Domain, true);
    // The site is already stored here, so a failed certificate is answered with a warning, not an
    // error.
    if (!text)
      return json::value(json::object{{"warning", "Сайт сохранён. Let’s Encrypt пока не выпущен: " +
                                                      firstLine(text.error().text) +
                                                      ". Панель повторит попытку автоматически."}});
    // An empty text means there is nothing to tell; the saved record is returned instead.
    if (!text->empty()) return json::value(json::object{{"info", *text}});
  }
  return toJSON(*site);
}

Result<json::value> sitesList(Req&) {
  std::vector<std::pair<std::string, json::object>> rows;
  {
    std::scoped_lock lk(stateMu);
    for (const auto& s : state.Sites) {
      json::object row;
      row["site"] = toJSON(s);
      std::string uni = toUnicode(s.Domain);
      row["unicode"] = uni;
      // A site whose certificate is not found gets a row without the two ssl fields.
      if (const Cert* c = findCert(s.SSL)) {
        row["ssl_expires"] = toJSON(c->Expires);
        row["ssl_type"] = enumString(c->Type);
      }
      rows.emplace_back(std::move(uni), std::move(row));
    }
  }
  // Sorted by the Unicode name the console shows, after the lock is released, since the rows are
  // copies by now.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  json::array out;
  for (auto& [k, row] : rows) out.emplace_back(std::move(row));
  return json::value(std::move(out));
}

Result<json::value> sitesGet(Req& r) {
  DomainIn in;
  if (auto st = r.Bind(in); !st) return std::unexpected(st.error());
  // Held while the files are read too, so a change made under the same lock cannot slip between
  // the record and its texts.
  std::scoped_lock lk(stateMu);
  const Site* s = findSite(in.Domain);
  if (!s) return userErr("Сайт не найден");
  return json::value(json::object{{"site", toJSON(*s)},
                                  {"custom", readFile(customPath(s->Domain))},
                                  {"vhost", readFile(vhostPath(s->Domain))}});
}

Result<json::value> sitesForm(Req&) {
  json::object out;
  {
    std::scoped_lock lk(stateMu);
    json::array users, certs;
    for (const auto& u : state.Users) users.emplace_back(u.Name);
    for (const auto& c : state.Certs)
      certs.emplace_back(json::object{{"name", c.Name},
                                      {"domains", json::value_from(c.Domains)},
                                      {"type", enumString(c.Type)}});
    out["users"] = std::move(users);
    out["certs"] = std::move(certs);
    out["email"] = state.Settings.Email;
  }
  out["php"] = json::value_from(phpInstalled());
  out["php_all"] = json::value_from(phpVersions);
  out["apache"] = apacheInstalled();
  out["openlitespeed"] = fileExists("/usr/local/lsws/bin/openlitespeed") && olsManaged();
  out["default_php"] = defaultPHP();
  return json::value(std::move(out));
}

Result<json::value> sitesCustomSave(Req& r) {
  CustomIn in;
  if (auto st = r.Bind(in); !st) return std::unexpected(st.error());
  // Lines, tabs and Windows line ends are what rules are made of; any other control byte is
  // not nginx syntax and a NUL would cut the file short for nginx.
  if (hasControl(in.Text, "\t\r\n"))
    return userErr("Свои правила nginx не должны содержать управляющие символы");
  std::scoped_lock lk(stateMu);
  // The path below is built from the requested name, so only the domain of a recorded site may
  // reach it. applySite writes its default text only when this file is missing, so rules saved
  // here outlive later saves.
  if (!findSite(in.Domain)) return userErr("Сайт не найден");
  // Refused rules are taken back before any reload: nginx keeps running with the old ones.
  ApplyPlan plan{
      .files = {{customPath(in.Domain), in.Text, 0644}}, .test = nginxTest, .reload = nginxReload};
  if (auto st = applyFiles(plan); !st) return std::unexpected(st.error());
  return ok();
}

Result<json::value> sitesSuspend(Req& r) {
  SuspendIn in;
  if (auto st = r.Bind(in); !st) return std::unexpected(st.error());
  std::scoped_lock lk(stateMu);
  Site* s = findSite(in.Domain);
  if (!s) return userErr("Сайт не найден");
  auto intent = SiteIntent::begin(SiteOp::suspend, s->Domain);
  if (!intent) return std::unexpected(intent.error());
  auto st = changeStateLocked([&]() -> Result<Undo> {
    // Set before applySite, which builds the configuration from this record.
    s->Suspended = in.Suspend;
    // The version does not change, so it is passed as the previous one too: for a PHP site on 8.3
    // both are 8.3, no pool is retired and the site keeps its own.
    if (auto applied = applySite(*s, s->PHP); !applied) return std::unexpected(applied.error());
    // For a save that is refused after the files were applied: they are brought back in line with
    // the record.
    return Undo([d = in.Domain] { return alignSiteFiles(d); });
  });
  if (!st) return std::unexpected(st.error());
  return ok();
}

Result<json::value> sitesDelete(Req& r) {
  DeleteIn in;
  if (auto st = r.Bind(in); !st) return std::unexpected(st.error());
  // Success means the record is gone; site files that could not be removed are only logged by
  // deleteSite.
  if (auto st = deleteSite(in.Domain, in.Files); !st) return std::unexpected(st.error());
  return ok();
}

Result<json::value> usersList(Req&) {
  std::scoped_lock lk(stateMu);
  json::array out;
  for (const auto& u : state.Users) {
    int64_t n = std::count_if(state.Sites.begin(), state.Sites.end(),
                              [&](const Site& s) { return s.User == u.Name; });
    out.emplace_back(json::object{
        {"name", u.Name}, {"home", u.Home}, {"sites", n}, {"created", toJSON(u.Created)}});
  }
  return json::value(std::move(out));
}

Result<json::value> usersCreate(Req& r) {
  NameIn in;
  if (auto st = r.Bind(in); !st) return std::unexpected(st.error());
  std::scoped_lock lk(stateMu);
  // ensureUser returns a recorded user as a success, so a duplicate has to be refused here.
  for (const auto& u : state.Users)
    if (u.Name == in.Name) return userErr("Пользователь уже есть");
  auto st = changeStateLocked([&]() -> Result<Undo> {
    // Must come before ensureUser: it looks whether the account exists and gives an empty undo if
    // so. Asked afterwards, it would find the new account and a refused save would leave it
    // behind; an adopted system account is rightly never deleted.
    Undo dropUser = undoNewUser(in.Name);
    if (auto u = ensureUser(in.Name); !u) return std::unexpected(u.error());
    return dropUser;
  });
  if (!st) return std::unexpected(st.error());
  return ok();
}

}  // namespace

// Actions that change something carry a title; those that only read have an empty one.
void registerSites() {
  registerActions({
      {"sites.start", "Сайт: запуск сохранения", sitesStart},
      {"sites.list", "", sitesList},
      {"sites.get", "", sitesGet},
      {"sites.form", "", sitesForm},
      {"sites.save", "Сайт: сохранение", sitesSave},
      {"sites.custom.save", "Сайт: свои правила nginx", sitesCustomSave},
      {"sites.suspend", "Сайт: включение/выключение", sitesSuspend},
      {"sites.delete", "Сайт: удаление", sitesDelete},
      {"users.list", "", usersList},
      {"users.create", "Пользователь: создание", usersCreate},
  });
}

}  // namespace zv
