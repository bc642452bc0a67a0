// Certificates that sites obtain by themselves once their names point at this server.
#pragma once
#include <set>
#include <string>

#include "core/error.h"

namespace zv {

std::set<std::string> serverIPs();
bool pointsHere(const std::string& name, const std::set<std::string>& ips);
// ("" | "Сертификат выпущен" | "DNS домена ещё не указывает на этот сервер", error)
Result<std::string> autoSSLSite(const std::string& domain, bool force);
void autoSSLLoop();  // never returns

}  // namespace zv
