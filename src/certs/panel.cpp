// The panel's address and the certificate it serves, changed without a restart.
#include "certs/panel.h"

#include <mutex>

#include "api/api.h"
#include "api/jobs.h"
#include "certs/certs.h"
#include "core/apply.h"
#include "core/change.h"
#include "core/files.h"
#include "core/globals.h"
#include "core/locks.h"
#include "core/log.h"
#include "core/names.h"
#include "core/os.h"
#include "core/state.h"

namespace zv {

namespace {

// Go-style host:port split; nullopt when the address has no usable port part.
std::optional<std::string> listenPort(const std::string& addr) {
  std::string port;
  if (addr.starts_with("[")) {
    auto e = addr.find(']');
    if (e == std::string::npos || e + 1 >= addr.size() || addr[e + 1] != ':') return std::nullopt;
    port = addr.substr(e + 2);
  } else {
    auto c = addr.rfind(':');
    if (c == std::string::npos || addr.substr(0, c).find(':') != std::string::npos)
      return std::nullopt;
    port = addr.substr(c + 1);
  }
  if (port.empty() || port.find_first_of("[]:") != std::string::npos) return std::nullopt;
  return port;
}

}  // namespace

std::string panelURL(const std::string& host) {
  std::string port = listenPort(listenAddr).value_or("3333");
  if (host.find(':') != std::string::npos) return "https://[" + host + "]:" + port;
  return "https://" + host + ":" + port;
}

std::string panelAddressBlock(const std::string& domain) {
  return "# ZENIVOLTA: panel address\n"
         "server {\n"
         " listen 80;\n"
         " listen [::]:80;\n"
         " server_name " +
         domain +
         ";\n"
         " location ^~ /.well-known/acme-challenge/ { root " +
         kACMEWebroot +
         "; try_files $uri =404; }\n"
         " location / { return 302 " +
         panelURL(domain) +
         "$request_uri; }\n"
         "}\n";
}

std::string panelCertName(const std::string& prefix, const std::string& domain) {
  std::string n = domain;
  for (auto& c : n)
    if (c == '.') c = '-';
  return prefix + n;
}

Result<AppliedChange> panelChallenge(const std::string& domain) {
  std::scoped_lock lk(stateMu);
  const bool siteServesIt = siteServing(domain) != nullptr;
  ApplyPlan plan{.test = nginxTest, .reload = nginxReload};
  // A site's own server block already answers the challenge path for its names.
  if (siteServesIt)
    plan.removes.push_back(kPanelAddressConf);
  else
    plan.files.push_back({kPanelAddressConf, panelAddressBlock(domain), 0644});
  // Taken back after a later failure of the job, when nginx may have changed meanwhile: the
  // old block is reloaded only once nginx accepts it.
  return AppliedChange::apply(plan, nginxTestReload);
}

namespace {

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

void registerPanel() {
  registerActions({
      {"panel.settings", "", panelSettings},
      {"panel.configure", "Настройка адреса и SSL панели", panelConfigure},
  });
}

}  // namespace zv
