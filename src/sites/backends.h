// The web servers that may run behind nginx for PHP sites: Apache on 127.0.0.1:8080 and
// OpenLiteSpeed on 127.0.0.1:8089. Site configuration hands every site to both; each writes,
// replaces or removes what that site needs and hands back the change, to be undone when a later
// step of the site fails.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "core/apply.h"
#include "core/error.h"
#include "core/state.h"

namespace zv {

struct Job;

// ---- Apache ----
// The family's server binary exists.
bool apacheInstalled();
// The panel's own configuration of Apache is in place (listener, site folder included). An
// Apache installed by hand before the panel has the binary but not this.
bool apacheConfigured();
// Installs Apache when missing and configures it for the panel; safe to call again. Takes
// pkgMu (and stateMu briefly on RHEL): the caller holds neither.
Status ensureApache();
// The family's configuration test: its output, and whether it passed.
std::pair<std::string, bool> apacheTest();
// The site's Apache virtual host written (tested, reloaded) or removed. Caller holds stateMu.
Result<AppliedChange> applyApache(const Site& site, const SiteUser& owner);
std::string apacheService();  // "apache2" or "httpd"

// ---- OpenLiteSpeed ----
inline constexpr const char* kOLSBin = "/usr/local/lsws/bin/openlitespeed";
inline constexpr const char* kOLSConfig = "/usr/local/lsws/conf/httpd_config.conf";
inline constexpr const char* kOLSBackup = "/usr/local/lsws/conf/httpd_config.conf.before-zenivolta";
inline constexpr const char* kOLSMarker = "/etc/zenivolta/openlitespeed-owned";
// The global configuration begins with the panel's marker line.
bool olsManaged();
// Installs OpenLiteSpeed and takes it over; progress goes to the job when there is one. Takes
// pkgMu: the caller does not hold stateMu.
Status ensureOLSJob(Job* job);
// The OpenLiteSpeed sites once `site` is stored with its new values, leaving out `exclude`.
// Caller holds stateMu.
std::vector<Site> olsSites(const Site& site, const std::string& exclude);
Status olsTest();
// Caller holds stateMu; the change is empty when the site never touched OpenLiteSpeed.
Result<AppliedChange> applyOLS(const Site& site);
// Debian family: whether a sources file already names the LiteSpeed repository, and the
// rewrite of its plain-HTTP addresses to HTTPS.
bool olsRepoConfigured();
Status olsHTTPSRepo();
// Connects the LiteSpeed repository with its signing key, trusted only when the key's
// fingerprint is the one the settings hold (settings.repos.ols_key_fingerprint).
Status olsRepoSetup(Job* job);

}  // namespace zv
