// Certificates as other folders use them: issuance through certbot, saving, binding to sites,
// the daily renewal pass and the certs actions. The records' rules are in certs/model.h.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "certs/model.h"
#include "certs/tls.h"
#include "core/change.h"
#include "core/error.h"
#include "core/paths.h"
#include "core/run.h"
#include "core/state.h"

namespace zv {

inline constexpr const char* kCertDir = "/etc/nginx/zenivolta/ssl/";

// The certbot arguments for an issuance (exposed so that their exact form can be checked).
std::vector<std::string> certbotArgs(const std::string& name,
                                     const std::vector<std::string>& domains,
                                     const std::string& email, bool systemd);
// The user-facing text of a failed issuance: from "Detail:" on, at most 600 bytes.
std::string certbotFailure(std::string_view out);

Result<Cert> issueLE(const std::string& name, const std::vector<std::string>& domains,
                     const std::string& email, bool attach);
Result<Cert> saveCert(const std::string& name, CertType type, const std::string& crtPEM,
                      const std::string& site, const std::string& keyPEM);
// Caller holds stateMu; `cert` must be the stored record (its LastErr is updated).
void attachCert(Cert& cert, const std::string& domain);

void renewCerts();

// The ssl.* and panel.* actions.
void registerCerts();

// Certificates sit below sites: a new or renewed certificate must reach the sites that use it,
// but this library cannot call the sites code, so the program fills this in at start. It
// rewrites one site's server configuration from its record; caller holds stateMu.
using SiteReapplier = std::function<Status(const Site&)>;
void setSiteReapplier(SiteReapplier fn);
Status reapplySite(const Site& site);
// The undo of a change that moved sites to or off certificates: made after the change, it
// re-applies every site whose certificate differs between then and the state it runs on (the
// state as it was saved). Caller holds stateMu when it runs.
Undo reapplyMovedSites();

// Every certbot run goes through here: certbot refuses to start while another instance runs
// (the hourly automatic pass, a site's follow-up job and an administrator's request can meet),
// so the panel queues its own runs instead of failing one of them.
RunResult runCertbot(std::chrono::milliseconds limit, const std::vector<std::string>& args);

}  // namespace zv
