// Work on a site user's home and on the folder of their logs. The user owns the home and can
// swap any entry in it for a link at any moment, so the panel never creates, changes or removes
// anything there as root: it starts the command as that user (runuser), and the kernel then
// lets a planted link lead only where the user could write anyway. The logs that nginx's and
// Apache's masters open as root live in a folder only root can change (core/paths.h).
#pragma once
#include <string>
#include <vector>

#include "core/error.h"
#include "core/state.h"

namespace zv {

// The user error for a site folder with a link in its path.
inline constexpr const char* kRootLinkMsg =
    "Папка сайта {} проходит через символическую ссылку {}: укажите обычную папку";

// Refuses `path` (inside `home`) when the home or any existing folder on the way down to it is
// a link or not a folder. Missing parts are fine (they are made as the user). Only for a clear
// error before anything changes: the safety comes from acting as the user afterwards.
Status refuseLinkedPath(const std::string& home, const std::string& path);

// Runs a command as the site user; the error carries the command's own output.
Status runAsUser(const std::string& user, const std::string& program,
                 const std::vector<std::string>& args, const std::string& input = "");

// A new or changed site folder, made by the user ("mkdir -p", mode 0750); with `placeholder`
// non-empty an index.html of that text is written there when the folder is empty.
Status makeSiteFolder(const std::string& user, const std::string& path,
                      const std::string& placeholder);
// "rm -rf" of a site folder, as the user.
Status removeSiteFolder(const std::string& user, const std::string& path);

// The user's log folder under kSiteLogRoot: made when missing, a link there refused, owned by
// root with the user's group, mode 0750 (the user and the web server's user read it).
Status ensureLogDir(const std::string& user);
// The PHP log of a site: written by the pool's workers, who run as the user, so the file (not
// the folder) belongs to the user. Made empty when missing; a link there is refused.
Status ensurePHPLog(const std::string& user, const std::string& domain);
// data/logs in the home: a link to the log folder, made by the user. A real folder of that
// name from before (logs written into the home) is renamed by the user to data/logs.old, its
// files left with the user who can read them already.
Status linkLogsInHome(const SiteUser& owner);
// All three for one site (before its configuration is written). Caller holds stateMu.
Status prepareSiteLogs(const Site& site, const SiteUser& owner);

// At start: every user's log folder and link, and every site whose written configuration
// still names logs under a home is applied again. Idempotent; takes webMu and stateMu.
void moveSiteLogs();

}  // namespace zv
