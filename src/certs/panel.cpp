// The panel's own address: its URL and the port-80 block that answers for the panel domain.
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

}  // namespace zv
