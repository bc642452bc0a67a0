// Site configuration text: the nginx server block and the PHP-FPM pool, rendered from the
// embedded templates. Pure: values in, text out.
#pragma once
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/state.h"

namespace zv {

// Fails the process at start when an embedded template does not parse.
void loadTemplates();

// Reduces every line that holds only a section tag ({{#x}}, {{^x}}, {{/x}}) to the bare tag,
// so that sections leave no blank line behind whether they render or not.
std::string standaloneTags(std::string_view text);

std::string poolName(const std::string& domain);
std::string vhostPath(const std::string& domain);   // /etc/nginx/zenivolta/vhosts/<d>.conf
std::string customPath(const std::string& domain);  // /etc/nginx/zenivolta/custom/<d>.conf
std::string fpmSock(const std::string& domain);     // /run/zenivolta-php/<d>.sock
std::string poolPath(const std::string& version, const std::string& domain);
std::string apacheSitePath(const std::string& domain);
std::string olsSitePath(const std::string& domain);

inline constexpr const char* kFPMSockDir = "/run/zenivolta-php";
inline constexpr int kPoolChildren = 10;

// What the server block needs besides the site itself.
struct VhostEnv {
  const Cert* cert = nullptr;  // the certificate named Site.SSL, when it exists
  bool oldHTTP2 = false;
};
Result<std::string> renderVhost(const Site& site, const VhostEnv& env);

struct PoolEnv {
  std::string home;
  std::string webUser;
  std::map<std::string, std::string> ini;  // extra php_value lines, key order
};
Result<std::string> renderPool(const Site& site, const PoolEnv& env);

// The Apache virtual host of a site served by Apache behind nginx. A root that would break out
// of its quotes is refused rather than written.
Result<std::string> renderApacheSite(const Site& site);
inline constexpr const char* kApachePort = "8080";
// RHEL's main Apache configuration with every "Listen" line commented out: Apache listens only
// where the panel's own file says. Ends with exactly one line feed.
std::string commentListen(std::string_view mainConf);

// OpenLiteSpeed behind nginx: the per-site file and the whole server configuration, one virtual
// host and one listener map line per site in `sites` (already chosen and sorted).
Result<std::string> renderOLSSite(const Site& site);
std::string olsGlobalConfig(const std::vector<Site>& sites, const std::string& webUser);
inline constexpr const char* kOLSPort = "8089";
inline constexpr const char* kOLSManagedLine = "# ZENIVOLTA: managed OpenLiteSpeed";

// An OpenPGP fingerprint without blanks, in capitals; and the fingerprints of the primary keys
// in "gpg --with-colons --fingerprint" output, normalised the same way.
std::string normFingerprint(std::string_view fpr);
std::vector<std::string> primaryFingerprints(std::string_view gpgColons);

// The text nginx needs to compare with: true for versions that take "http2" on "listen".
bool oldHTTP2From(std::string_view nginxVersionOutput);

}  // namespace zv
