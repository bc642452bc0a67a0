// phpMyAdmin inside the panel's home, served by an internal nginx server on loopback with a
// PHP-FPM pool of its own, and reachable from outside only through the panel's proxy.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/state.h"

namespace zv {

inline constexpr const char* kPMADataDir = "/var/lib/zenivolta/phpmyadmin";
inline constexpr const char* kPMASock = "/run/zenivolta-php/zenivolta-pma.sock";
inline constexpr const char* kPMAVhost = "/etc/nginx/zenivolta/vhosts/000-zenivolta-pma.conf";
inline constexpr const char* kPMAPoolFile = "zeni_pma.conf";
inline constexpr const char* kPMAArchivePath = "/downloads/phpMyAdmin-latest-all-languages.tar.gz";
inline constexpr int kPMAPort = 8088;

std::string pmaDir();  // homeDir + "/www/phpmyadmin"
bool pmaInstalled();   // its index.php exists

// ---- pure text ----
// The 32-character blowfish secret from the stored one (a short one is padded randomly).
std::string pmaBlowfish(const std::string& stored);
// The proxy key of installations from before Settings.ProxyKey, derived from the blowfish
// secret, which the web server's group can read: used only until upgradePMAProxyKey replaces
// it.
std::string pmaProxyKey(const std::string& stored);
std::string renderPMAConfig(const std::string& blowfish, const std::vector<DBServer>& servers);
std::string renderPMAPool(const std::string& webUser);
std::string renderPMAVhost(const std::string& home, const std::string& proxyKey);
// The release archive's file name from the address the download ended at (after redirects):
// an HTTPS address whose path ends in a file name, with no query or fragment.
Result<std::string> pmaArchiveName(std::string_view finalURL);
// The lower-case digest from the checksum file published beside the archive: one line of 64
// hexadecimal digits, optionally followed by blanks and the archive's own name ("*" before it,
// sha256sum's binary mark, allowed). Anything else is refused.
Result<std::string> parsePMAChecksum(std::string_view text, std::string_view archive);

// ---- system ----
Status installPMA();
// Downloads the release archive and the checksum file beside it, checks the archive against
// that checksum (and the pin in settings.repos.pma_sha256, when set) and only then unpacks it
// as the phpMyAdmin folder.
Status downloadPMA();
Status preparePMADirs();
Status writePMAConfig();       // takes stateMu itself: never call it with stateMu held
void refreshPMAConfig();       // writePMAConfig when phpMyAdmin is installed; errors ignored
std::string pmaProxyKeyNow();  // from the state; takes stateMu
// At start: an installation whose proxy key was derived from the blowfish secret gets a random
// key of its own in the state and the internal server file (the old one stays on failure).
void upgradePMAProxyKey();

}  // namespace zv
