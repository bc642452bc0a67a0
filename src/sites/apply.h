// Turning one site record into running nginx and PHP-FPM configuration, with rollback.
#pragma once
#include <functional>
#include <string>

#include "core/apply.h"
#include "core/error.h"
#include "core/state.h"

namespace zv {

// Caller holds stateMu (the owner and certificate are read from the state) and saves afterwards.
// prevPHP is the version the site's pool used before this change ("" when it had none).
Status applySite(const Site& site, const std::string& prevPHP);
// Removes what the panel wrote for a site to serve it: its OpenLiteSpeed and Apache
// configuration (an error of the first is returned at once, nothing else removed), server
// block and pools under every PHP version (each version restarted). The caller tests and
// reloads nginx, and removes the custom rules (the administrator's text) once that is done.
Status removeSiteFiles(const Site& site);
// Removes the site's pool under every PHP version but `keep` ("" = all), restarting each
// installed version that lost one.
void dropSitePools(const std::string& domain, const std::string& keep);
// True when the installed nginx takes "http2" on "listen" (1.25.0 and older); false in demo mode.
bool nginxOldHTTP2();
// Keeps the site's nginx, Apache and pool files; the undo puts them back and restarts what
// reads them.
Result<AppliedChange> snapshotSiteRuntime(const Site& site, const std::string& prevPHP);

}  // namespace zv
