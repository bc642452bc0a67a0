// System paths that more than one subsystem names.
#pragma once

namespace zv {

// Where certbot's webroot challenges are answered from, for every site and the panel's address.
inline constexpr const char* kACMEWebroot = "/var/www/zenivolta-acme";
// The port-80 block that serves the panel's own domain (its address and its challenges).
inline constexpr const char* kPanelAddressConf =
    "/etc/nginx/zenivolta/vhosts/000-zenivolta-address.conf";

}  // namespace zv
