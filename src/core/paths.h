// System paths that more than one subsystem names.
#pragma once
#include <string>

namespace zv {

// Where certbot's webroot challenges are answered from, for every site and the panel's address.
inline constexpr const char* kACMEWebroot = "/var/www/zenivolta-acme";
// The port-80 block that serves the panel's own domain (its address and its challenges).
inline constexpr const char* kPanelAddressConf =
    "/etc/nginx/zenivolta/vhosts/000-zenivolta-address.conf";

// Site logs that nginx's and Apache's masters open as root live under a root-owned tree, one
// folder per site user (root:<user>, 0750): the user reads them there and through the link
// data/logs in their home, but can never put a link in their place.
inline constexpr const char* kSiteLogRoot = "/var/log/zenivolta/sites";
inline std::string siteLogDir(const std::string& user) {
  return std::string(kSiteLogRoot) + "/" + user;
}

}  // namespace zv
