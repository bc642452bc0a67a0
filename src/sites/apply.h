// Turning one site record into running nginx and PHP-FPM configuration, with rollback.
#pragma once
#include <functional>
#include <string>

#include "core/error.h"
#include "core/state.h"

namespace zv {

// Caller holds stateMu (the owner and certificate are read from the state) and saves afterwards.
// prevPHP is the version the site's pool used before this change ("" when it had none).
Status applySite(const Site& site, const std::string& prevPHP);
// "nginx -t", then a reload; a refused test leaves the running nginx untouched.
Status nginxTestReload();
// True when the installed nginx takes "http2" on "listen" (1.25.0 and older); false in demo mode.
bool nginxOldHTTP2();
// Saves the site's nginx, Apache and pool files; the function puts them back and restarts.
Result<std::function<Status()>> snapshotSiteRuntime(const Site& site, const std::string& prevPHP);

}  // namespace zv
