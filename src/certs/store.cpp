// The certificate store: issuance through certbot, saving of generated and pasted
// certificates, binding to sites and the daily renewal pass.
#include <mutex>

#include "certs/certs.h"
#include "core/apply.h"
#include "core/change.h"
#include "core/files.h"
#include "core/find.h"
#include "core/globals.h"
#include "core/locks.h"
#include "core/log.h"
#include "core/names.h"
#include "core/notices.h"
#include "core/os.h"
#include "core/run.h"
#include "core/state.h"

namespace zv {

RunResult runCertbot(std::chrono::milliseconds limit, const std::vector<std::string>& args) {
  std::scoped_lock lk(certbotMu);
  return runTimeout(limit, "", "certbot", args);
}

std::vector<std::string> certbotArgs(const std::string& name,
                                     const std::vector<std::string>& domains,
                                     const std::string& email, bool systemd) {
  std::vector<std::string> a = {"certonly",          "--webroot",   "-w",
                                kACMEWebroot,        "--cert-name", name,
                                "--non-interactive", "--agree-tos", "--keep-until-expiring",
                                "--expand"};
  if (!email.empty() && validEmail(email)) {
    a.push_back("-m");
    a.push_back(email);
  } else {
    a.push_back("--register-unsafely-without-email");
  }
  a.push_back("--deploy-hook");
  a.push_back(systemd ? "systemctl reload nginx" : "nginx -s reload");
  for (const auto& d : domains) {
    a.push_back("-d");
    a.push_back(d);
  }
  return a;
}

std::string certbotFailure(std::string_view out) {
  std::string s = trim(out);
  if (s.size() > 2000) s = s.substr(s.size() - 2000);
  if (auto p = s.find("Detail:"); p != std::string::npos) s = s.substr(p);
  if (s.size() > 600) s.resize(600);
  return s;
}

namespace {

// Puts `rec` in the store: a record of the same name is replaced whole, else it is appended.
Cert& storeLocked(const Cert& rec) {
  if (Cert* c = find(state.Certs, &Cert::Name, rec.Name)) return *c = rec;
  state.Certs.push_back(rec);
  return state.Certs.back();
}

Cert* findCertLocked(const std::string& name) {
  return find(state.Certs, &Cert::Name, name);
}

}  // namespace

Result<Cert> issueLE(const std::string& name, const std::vector<std::string>& domains,
                     const std::string& email, bool attach) {
  if (!validCertName(name)) return userErr("Неверное имя сертификата");
  std::vector<std::string> ascii;
  for (const auto& d : domains) {
    auto a = toASCII(d);
    if (!a) return std::unexpected(a.error());
    ascii.push_back(*a);
  }
  if (!have("certbot"))
    if (auto st = pkgInstall({"certbot"}); !st)
      return userErr("Не удалось установить certbot: {}", st.error().text);
  (void)mkdirAll(std::string(kACMEWebroot) + "/.well-known/acme-challenge", 0755);

  auto r = runCertbot(std::chrono::minutes(5), certbotArgs(name, ascii, email, osInfo.Systemd));
  if (!r.ok()) return userErr("certbot: {}", certbotFailure(r.out));

  Cert rec;
  rec.Name = name;
  rec.Type = CertType::le;
  rec.Domains = ascii;
  rec.Email = email;
  rec.Created = Time::now();
  rec.Crt = "/etc/letsencrypt/live/" + name + "/fullchain.pem";
  rec.Key = "/etc/letsencrypt/live/" + name + "/privkey.pem";

  if (demoMode) {
    // certbot did not run: leave a certificate of the same shape where it would have put one.
    auto pem = selfSigned(ascii, 90);
    if (!pem) return std::unexpected(pem.error());
    if (auto st = writeFile(rec.Crt, pem->first, 0644); !st) return std::unexpected(st.error());
    if (auto st = writeFile(rec.Key, pem->second, 0600); !st) return std::unexpected(st.error());
  }
  if (auto x = parseCertFile(rec.Crt)) {
    rec.Expires = certNotAfter(x->get());
    rec.Issuer = certIssuerCN(x->get());
  }

  std::scoped_lock lk(stateMu);
  StateChange change;
  Cert& stored = storeLocked(rec);
  if (attach) attachCert(stored, "");
  // Only an address that certbot accepted is worth keeping as the administrator's address.
  if (!email.empty() && validEmail(email) && state.Settings.Email.empty())
    state.Settings.Email = email;
  // certbot keeps its own copy whatever the panel records; the sites go back to what they had.
  if (auto st = change.commit(reapplyMovedSites()); !st) return std::unexpected(st.error());
  logf("ssl: сертификат Let’s Encrypt {} выпущен для {}", name, join(ascii, ", "));
  return stored;
}

Result<Cert> saveCert(const std::string& name, CertType type, const std::string& crtPEM,
                      const std::string& site, const std::string& keyPEM) {
  // The name becomes part of two file paths.
  if (!validCertName(name)) return userErr("Неверное имя сертификата");
  std::scoped_lock lk(stateMu);
  if (certInUseLocked(name))
    return userErr(
        "Сертификат используется панелью или почтой. Добавьте новый под другим именем и выберите "
        "его в настройках");
  if (const Cert* old = findCertLocked(name); old && old->Type == CertType::le)
    return userErr("Имя {} занято сертификатом Let’s Encrypt", name);

  Cert rec;
  rec.Name = name;
  rec.Type = type;
  rec.Crt = std::string(kCertDir) + name + ".crt";
  rec.Key = std::string(kCertDir) + name + ".key";
  rec.Created = Time::now();
  auto files = AppliedChange::keep({rec.Key, rec.Crt});
  if (!files) return std::unexpected(files.error());
  StateChange change;
  if (auto st = writeFile(rec.Key, keyPEM, 0600); !st) return std::unexpected(st.error());
  if (auto st = writeFile(rec.Crt, crtPEM, 0644); !st) return std::unexpected(st.error());
  if (auto x = parseCertFile(rec.Crt)) {
    rec.Expires = certNotAfter(x->get());
    rec.Issuer = certIssuerCN(x->get());
    rec.Domains = certNames(x->get());
  }

  Cert& stored = storeLocked(rec);
  if (!site.empty()) {
    attachCert(stored, site);
  } else {
    // Sites already pointing at this name must load the replaced files.
    for (auto& s : state.Sites)
      if (s.SSL == name) (void)reapplySite(s);
  }
  // The old files come back first, so that the sites re-applied after them load the old pair.
  auto undo = undoAll({reapplyMovedSites(), [&] { return files->undo(); }});
  if (auto st = change.commit(undo); !st) return std::unexpected(st.error());
  logf("ssl: сертификат {} ({}) сохранён", name, enumString(type));
  return stored;
}

void attachCert(Cert& cert, const std::string& domain) {
  for (auto& s : state.Sites) {
    if (!domain.empty()) {
      if (s.Domain != domain) continue;
    } else {
      if (!s.SSL.empty() && s.SSL != cert.Name) continue;
      if (!certCovers(cert, s.Domain)) continue;
    }
    std::string prevSSL = s.SSL;
    bool prevRedirect = s.RedirectHTTPS;
    s.SSL = cert.Name;
    if (prevSSL.empty()) s.RedirectHTTPS = true;
    if (auto st = reapplySite(s); !st) {
      s.SSL = prevSSL;
      s.RedirectHTTPS = prevRedirect;
      cert.LastErr = st.error().text;
      logf("ssl: сертификат {} не подключён к {}: {}", cert.Name, s.Domain,
           firstLine(st.error().text));
    }
  }
}

void renewCerts() {
  bool anyLE = false;
  {
    std::scoped_lock lk(stateMu);
    for (const auto& c : state.Certs)
      if (c.Type == CertType::le) anyLE = true;
  }
  // certbot decides itself which certificates are due; its failures show up as expiry notices.
  if (anyLE) (void)runCertbot(std::chrono::minutes(10), {"renew", "--quiet"});

  std::scoped_lock lk(stateMu);
  Time now = Time::now();
  for (auto& c : state.Certs) {
    if (auto x = parseCertFile(c.Crt)) c.Expires = certNotAfter(x->get());
    if (certExpiryWarns(c, now))
      addNotice(NoticeLevel::warn, "certexp:" + c.Name,
                "Сертификат " + c.Name + " истекает " + certExpiryDate(c.Expires));
  }
  if (auto st = syncPanelTLSLocked(); !st)
    addNotice(NoticeLevel::warn, "panelcert", st.error().text);
  // Postfix and Dovecot read the same files; Ready stays false until the mail server is set up,
  // so before that there is nothing to reload.
  if (state.Mail.Ready) {
    (void)service(ServiceVerb::reload, "postfix");
    (void)service(ServiceVerb::reload, "dovecot");
  }
  // Only dates read back from the files, and notices.
  saveNotices();
}

namespace {
SiteReapplier siteReapplier;  // set once at start, before any request or scheduled pass
}  // namespace

void setSiteReapplier(SiteReapplier fn) {
  siteReapplier = std::move(fn);
}

Status reapplySite(const Site& site) {
  if (!siteReapplier) return fail("сайты не подключены к сертификатам");
  return siteReapplier(site);
}

Undo reapplyMovedSites() {
  return [after = state.Sites]() -> Status {
    std::string errs;
    for (const auto& s : state.Sites) {
      auto then = std::find_if(after.begin(), after.end(),
                               [&](const Site& a) { return a.Domain == s.Domain; });
      if (then == after.end() || (then->SSL == s.SSL && then->RedirectHTTPS == s.RedirectHTTPS))
        continue;
      if (auto st = reapplySite(s); !st) errs += (errs.empty() ? "" : "\n") + st.error().text;
    }
    if (errs.empty()) return {};
    return fail(errs);
  };
}

}  // namespace zv
