// The ssl.* actions and the panel.* actions for the panel's own address and certificate.
#include <arpa/inet.h>

#include <algorithm>
#include <mutex>

#include "api/api.h"
#include "api/jobs.h"
#include "certs/certs.h"
#include "certs/panel.h"
#include "core/apply.h"
#include "core/change.h"
#include "core/files.h"
#include "core/globals.h"
#include "core/locks.h"
#include "core/log.h"
#include "core/names.h"
#include "core/os.h"
#include "core/run.h"
#include "core/state.h"

namespace zv {

namespace {

struct LEIn {
  std::string site;
  bool www = false;
  bool aliases = false;
  std::string email;
};
BOOST_DESCRIBE_STRUCT(LEIn, (), (site, www, aliases, email))

struct SelfIn {
  std::string domains;
  std::string name;
  int64_t days = 0;
  std::string site;
};
BOOST_DESCRIBE_STRUCT(SelfIn, (), (domains, name, days, site))

struct ImportIn {
  std::string name;
  std::string crt;
  std::string chain;
  std::string key;
  std::string site;
};
BOOST_DESCRIBE_STRUCT(ImportIn, (), (name, crt, chain, key, site))

struct NameIn {
  std::string name;
};
BOOST_DESCRIBE_STRUCT(NameIn, (), (name))

bool isIP(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

constexpr const char* kBadName = "Имя сертификата: латиница, цифры, точка, дефис";

Result<json::value> sslList(Req&) {
  std::scoped_lock lk(stateMu);
  std::vector<const Cert*> certs;
  for (const auto& c : state.Certs) certs.push_back(&c);
  std::stable_sort(certs.begin(), certs.end(),
                   [](const Cert* a, const Cert* b) { return a->Name < b->Name; });
  Time now = Time::now();
  json::array rows;
  for (const Cert* c : certs) {
    json::value sites = nullptr;
    for (const auto& s : state.Sites)
      if (s.SSL == c->Name) {
        if (sites.is_null()) sites = json::array();
        sites.as_array().push_back(json::value(s.Domain));
      }
    json::object row;
    row["cert"] = toJSON(*c);
    row["sites"] = sites;
    row["days"] = int64_t(c->Expires.since(now) / 86400.0);
    rows.push_back(std::move(row));
  }
  return json::value(std::move(rows));
}

Result<json::value> sslLE(Req& r) {
  LEIn in;
  if (auto st = r.Bind(in); !st) return std::unexpected(st.error());
  std::string domain;
  std::vector<std::string> names;
  {
    std::scoped_lock lk(stateMu);
    for (const auto& s : state.Sites)
      if (s.Domain == in.site) {
        domain = s.Domain;
        names.push_back(s.Domain);
        for (const auto& a : s.Aliases) {
          bool isWWW = a == "www." + s.Domain;
          if (isWWW ? in.www : in.aliases) names.push_back(a);
        }
        break;
      }
  }
  if (domain.empty()) return userErr("Выберите сайт");
  // An address certbot would refuse is better refused here than silently dropped.
  if (!in.email.empty() && !validEmail(in.email)) return userErr("Неверный e-mail");
  auto c = issueLE(domain, names, in.email, true);
  if (!c) return std::unexpected(c.error());
  return toJSON(*c);
}

Result<json::value> sslSelf(Req& r) {
  SelfIn in;
  if (auto st = r.Bind(in); !st) return std::unexpected(st.error());
  std::vector<std::string> entries;
  std::string cur;
  auto flush = [&]() -> Status {
    if (cur.empty()) return {};
    std::string e = std::move(cur);
    cur.clear();
    if (isIP(e)) {
      entries.push_back(e);
      return {};
    }
    bool wild = e.starts_with("*.");
    auto a = toASCII(wild ? e.substr(2) : e);
    if (!a) return std::unexpected(a.error());
    entries.push_back((wild ? "*." : "") + *a);
    return {};
  };
  for (char ch : in.domains) {
    if (ch == ',' || ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' ||
        ch == '\f') {
      if (auto st = flush(); !st) return std::unexpected(st.error());
    } else {
      cur.push_back(ch);
    }
  }
  if (auto st = flush(); !st) return std::unexpected(st.error());
  if (entries.empty()) return userErr("Укажите домены");

  std::string name = in.name;
  if (name.empty()) {
    std::string first = entries[0];
    if (first.starts_with("*.")) first = first.substr(2);
    name = first + "-self";
  }
  if (!validCertName(name)) return userErr("{}", kBadName);
  int days = (in.days < 1 || in.days > 3650) ? 365 : int(in.days);
  auto pem = selfSigned(entries, days);
  if (!pem) return std::unexpected(pem.error());
  auto c = saveCert(name, CertType::self, pem->first, in.site, pem->second);
  if (!c) return std::unexpected(c.error());
  return toJSON(*c);
}

Result<json::value> sslImport(Req& r) {
  ImportIn in;
  if (auto st = r.Bind(in); !st) return std::unexpected(st.error());
  // PEM is lines of text: anything else is written into the files unread by the parser.
  for (const std::string* t : {&in.crt, &in.chain, &in.key})
    if (hasControl(*t, "\t\r\n"))
      return userErr("Сертификат и ключ не должны содержать управляющие символы");
  std::string crt = trim(in.crt) + "\n";
  if (std::string chain = trim(in.chain); !chain.empty()) crt += chain + "\n";
  auto pair = loadCertKeyPEM(crt, in.key);
  if (!pair) return userErr("Сертификат и ключ не подходят друг к другу: {}", pair.error().text);
  // A certificate outside its validity period would only make browsers refuse the site.
  time_t now = time_t(Time::now().sec);
  X509* leaf = (*pair)->leaf;
  if (X509_cmp_time(X509_get0_notBefore(leaf), &now) > 0 ||
      X509_cmp_time(X509_get0_notAfter(leaf), &now) < 0)
    return userErr("Срок действия сертификата ещё не начался или уже истёк");

  std::string name = in.name;
  if (name.empty()) {
    if (auto x = parseCertPEM(crt)) {
      std::string cn = certSubjectCN(x->get());
      if (cn.starts_with("*.")) cn = cn.substr(2);
      name = cn + "-custom";
    }
  }
  if (!validCertName(name)) return userErr("{}", kBadName);
  auto c = saveCert(name, CertType::custom, crt, in.site, trim(in.key) + "\n");
  if (!c) return std::unexpected(c.error());
  return toJSON(*c);
}

Result<json::value> sslDelete(Req& r) {
  NameIn in;
  if (auto st = r.Bind(in); !st) return std::unexpected(st.error());
  std::unique_lock lk(stateMu);
  auto it = std::find_if(state.Certs.begin(), state.Certs.end(),
                         [&](const Cert& c) { return c.Name == in.name; });
  if (it == state.Certs.end()) return userErr("Нет сертификата");
  if (certInUseLocked(in.name))
    return userErr("Сертификат используется панелью или почтой. Сначала выберите другой");
  // Every site is moved off the certificate before its files go: a server block that still
  // names them would fail every later "nginx -t". One site that cannot be re-applied keeps
  // the certificate, and the sites already moved get it back.
  StateChange change;
  std::vector<std::pair<Site*, Site>> moved;
  for (auto& s : state.Sites) {
    if (s.SSL != in.name) continue;
    Site before = s;
    s.SSL.clear();
    s.RedirectHTTPS = false;
    if (auto st = reapplySite(s); !st) {
      s = before;
      for (auto& [site, was] : moved) {
        *site = was;
        if (auto back = reapplySite(*site); !back)
          logf("ssl.delete: сайт {} не вернулся к сертификату {}: {}", site->Domain, in.name,
               back.error().text);
      }
      return std::unexpected(
          wrap(fmt::format("Сертификат {} не удалён: сайт {} не удалось перенастроить: {{}}",
                           in.name, s.Domain),
               st.error()));
    }
    moved.emplace_back(&s, std::move(before));
  }
  const Cert gone = *it;
  const bool le = gone.Type == CertType::le;
  state.Certs.erase(it);
  // The files go only with the record: a refused save puts the sites back on the certificate.
  if (auto st = change.commit(reapplyMovedSites()); !st) return std::unexpected(st.error());
  if (!le) {
    (void)removeFile(gone.Crt);
    (void)removeFile(gone.Key);
  }
  // certbot may wait minutes for its own lock or the network; every other action would wait
  // with it if stateMu were still held. The record is gone already, so nothing refers to the
  // files it removes.
  lk.unlock();
  if (le) (void)runCertbot(kDefaultLimit, {"delete", "--cert-name", in.name, "--non-interactive"});
  return ok();
}

Result<json::value> sslRenew(Req& r) {
  NameIn in;
  if (auto st = r.Bind(in); !st) return std::unexpected(st.error());
  bool isLE = false;
  {
    std::scoped_lock lk(stateMu);
    for (const auto& c : state.Certs)
      if (c.Name == in.name) isLE = c.Type == CertType::le;
  }
  if (!isLE) return userErr("Продлевать можно только Let’s Encrypt");
  auto res = runCertbot(std::chrono::minutes(10),
                        {"renew", "--cert-name", in.name, "--force-renewal", "--non-interactive"});
  if (!res.ok()) return userErr("certbot: {}", trim(res.out));
  renewCerts();
  return ok();
}

// ---- the panel's own address and certificate ----

// Where the panel's own certificate comes from: issued by Let's Encrypt, made here, or one the
// panel already holds.
enum class PanelCertMode { le, self, existing };
constexpr EnumNames<PanelCertMode, 3> enumNames(PanelCertMode) {
  return {{{PanelCertMode::le, "le"},
           {PanelCertMode::self, "self"},
           {PanelCertMode::existing, "existing"}}};
}

// The mode stays text here so that a missing or unknown one gets the form's own message.
struct ConfigureIn {
  std::string domain;
  std::string mode;
  std::string certificate;
  std::string email;
};
BOOST_DESCRIBE_STRUCT(ConfigureIn, (), (domain, mode, certificate, email))

Result<json::value> panelSettings(Req&) {
  std::scoped_lock lk(stateMu);
  json::object o;
  o["domain"] = state.Settings.PanelDomain;
  o["certificate"] = state.Settings.PanelCert;
  o["url"] = panelURL(state.Settings.PanelDomain);
  json::array certs;
  for (const auto& c : state.Certs) certs.push_back(toJSON(c));
  o["certs"] = std::move(certs);
  return json::value(std::move(o));
}

Result<json::value> configureJob(Job& job, const std::string& domain, PanelCertMode mode,
                                 const ConfigureIn& in) {
  job.progress("Настройка адреса панели и HTTP-проверки домена");
  std::scoped_lock web(webMu);
  auto challenge = panelChallenge(domain);
  if (!challenge) return std::unexpected(challenge.error());
  bool done = false;
  // Any failure from here puts the address block back as it was.
  struct OnExit {
    const AppliedChange& challenge;
    bool& done;
    ~OnExit() {
      if (done) return;
      std::scoped_lock lk(stateMu);
      if (auto st = challenge.undo(); !st)
        logf("panel: адресный блок не восстановлен: {}", st.error().text);
    }
  } onExit{*challenge, done};

  std::string certName;
  if (mode == PanelCertMode::le) {
    job.progress(
        "Выпуск Let’s Encrypt: DNS должен указывать на сервер, порт 80 должен быть доступен извне");
    auto c = issueLE(panelCertName("zenivolta-", domain), {domain}, in.email, false);
    if (!c) return std::unexpected(c.error());
    certName = c->Name;
  } else if (mode == PanelCertMode::self) {
    job.progress("Создание сертификата для " + domain);
    auto pem = selfSigned({domain}, 365);
    if (!pem) return std::unexpected(pem.error());
    auto c = saveCert(panelCertName("panel-", domain), CertType::self, pem->first, "", pem->second);
    if (!c) return std::unexpected(c.error());
    certName = c->Name;
  } else {
    certName = in.certificate;
  }

  job.progress("Применение сертификата без перезапуска панели");
  {
    std::scoped_lock lk(stateMu);
    auto served = currentPanelCert.load();
    StateChange change;
    state.Settings.PanelDomain = domain;
    state.Settings.PanelCert = certName;
    if (auto st = syncPanelTLSLocked(); !st) {
      change.restore();
      return std::unexpected(st.error());
    }
    auto undo = [&]() -> Status {
      currentPanelCert.store(served);
      return {};
    };
    if (auto st = change.commit(undo); !st) return std::unexpected(st.error());
  }
  done = true;
  logf("panel: адрес {}, сертификат {}", domain, certName);
  json::object res;
  res["info"] = "Адрес и сертификат сохранены";
  res["url"] = panelURL(domain);
  return json::value(std::move(res));
}

Result<json::value> panelConfigure(Req& r) {
  ConfigureIn in;
  if (auto st = r.Bind(in); !st) return std::unexpected(st.error());
  auto domain = toASCII(in.domain);
  if (!domain) return std::unexpected(domain.error());
  const auto mode = enumFrom<PanelCertMode>(in.mode);
  if (!mode) return userErr("Выберите тип сертификата");
  if (*mode == PanelCertMode::le && !in.email.empty() && !validEmail(in.email))
    return userErr("Неверный e-mail");
  if (*mode == PanelCertMode::existing) {
    std::scoped_lock lk(stateMu);
    const Cert* c = nullptr;
    for (const auto& x : state.Certs)
      if (!in.certificate.empty() && x.Name == in.certificate) c = &x;
    if (!c) return userErr("Выберите сертификат");
    if (auto p = validatedPair(c->Crt, c->Key, *domain); !p) return std::unexpected(p.error());
  }
  std::string d = *domain;
  std::string id = startJob("panel:configure", "Адрес и SSL панели", r.S.User,
                            [d, m = *mode, in](Job& job) { return configureJob(job, d, m, in); });
  json::object o;
  o["job"] = id;
  return json::value(std::move(o));
}

}  // namespace

void registerCerts() {
  registerActions({
      {"ssl.list", "", sslList},
      {"ssl.le", "SSL: Let’s Encrypt", sslLE},
      {"ssl.self", "SSL: самоподписанный", sslSelf},
      {"ssl.import", "SSL: добавление существующего", sslImport},
      {"ssl.delete", "SSL: удаление", sslDelete},
      {"ssl.renew", "SSL: продление", sslRenew},
      {"panel.settings", "", panelSettings},
      {"panel.configure", "Настройка адреса и SSL панели", panelConfigure},
  });
}

}  // namespace zv
