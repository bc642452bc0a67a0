// Installing and configuring phpMyAdmin. Each step stops the installation at its first error;
// what was done before stays (a downloaded copy is reused next time).
#include "databases/pma.h"

#include <algorithm>
#include <filesystem>

#include "core/change.h"
#include "core/files.h"
#include "core/globals.h"
#include "core/locks.h"
#include "core/log.h"
#include "core/names.h"
#include "core/os.h"
#include "core/phpnames.h"
#include "core/run.h"
#include "php/runtime.h"

namespace zv {

std::string pmaDir() {
  return homeDir + "/www/phpmyadmin";
}

bool pmaInstalled() {
  std::error_code ec;
  return std::filesystem::exists(pmaDir() + "/index.php", ec);
}

std::string pmaProxyKeyNow() {
  std::scoped_lock lk(stateMu);
  // An installation from before the separate key keeps the derived one until its internal
  // server file carries the new key (upgradePMAProxyKey).
  if (state.Settings.ProxyKey.empty()) return pmaProxyKey(state.Settings.PMASecret);
  return state.Settings.ProxyKey;
}

void upgradePMAProxyKey() {
  {
    std::scoped_lock lk(stateMu);
    if (!state.Settings.ProxyKey.empty()) return;
  }
  if (!pmaInstalled() || !fileExists(kPMAVhost)) return;
  std::string key = randToken(32);
  std::string old = readFile(kPMAVhost);
  if (auto st = writeFile(kPMAVhost, renderPMAVhost(homeDir, key), 0600); !st)
    return logf("phpMyAdmin: новый ключ прокси не записан: {}", st.error().text);
  if (auto st = nginxTestReload(); !st) {
    (void)writeFile(kPMAVhost, old, 0600);
    return logf("phpMyAdmin: новый ключ прокси не принят nginx: {}", st.error().text);
  }
  Status saved;
  {
    std::scoped_lock lk(stateMu);
    StateChange change;
    state.Settings.ProxyKey = key;
    saved = change.commit();
  }
  if (saved) return;
  // Unsaved, the key would be lost at the next start: the derived one stays in use. nginx
  // runs outside stateMu, as every command does.
  logf("phpMyAdmin: {}", saved.error().text);
  if (auto st = writeFile(kPMAVhost, old, 0600); !st)
    return logf("phpMyAdmin: {}", st.error().text);
  (void)nginxTestReload();
}

namespace {

bool isSha256(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

Status ran(const RunResult& r) {
  if (r.err) return std::unexpected(*r.err);
  return {};
}

}  // namespace

// The archive is checked before anything of it is unpacked; the addresses and the digest
// reach the script as arguments, never as script text.
Status downloadPMA() {
  std::string site, digest;
  {
    std::scoped_lock lk(stateMu);
    site = state.Settings.Repos.PMASite;
    digest = state.Settings.Repos.PMASha256;
  }
  std::transform(digest.begin(), digest.end(), digest.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (!isSha256(digest))
    return userErr(
        "Не задана контрольная сумма SHA-256 архива phpMyAdmin (settings.repos.pma_sha256): "
        "без неё архив не устанавливается");
  const std::string www = homeDir + "/www";
  std::error_code ec;
  std::filesystem::create_directories(www, ec);
  std::filesystem::permissions(www, std::filesystem::perms(0755), ec);
  if (ec) return fail("не удалось создать " + www + ": " + ec.message());
  static const char* script =
      "set -e\n"
      "cd \"$1\"\n"
      "rm -rf pma.tmp pma.tmp.tar.gz\n"
      "mkdir pma.tmp\n"
      "curl -fsSL --proto =https -o pma.tmp.tar.gz \"$2\"\n"
      "echo \"$3  pma.tmp.tar.gz\" | sha256sum -c --quiet - || "
      "{ rm -f pma.tmp.tar.gz; echo 'архив phpMyAdmin не прошёл проверку SHA-256' >&2; exit 1; }\n"
      "tar -xzf pma.tmp.tar.gz -C pma.tmp --strip-components=1\n"
      "rm -f pma.tmp.tar.gz\n"
      "rm -rf phpmyadmin\n"
      "mv pma.tmp phpmyadmin\n";
  return ran(runTimeout(std::chrono::minutes(10), "", "bash",
                        {"-c", script, "pma-install", www, site + kPMAArchivePath, digest}));
}

namespace {

Status chownWeb(const std::string& owner, const std::string& path, bool recursive = false) {
  std::vector<std::string> args;
  if (recursive) args.push_back("-R");
  args.push_back(owner);
  args.push_back(path);
  return ran(run("chown", args));
}

}  // namespace

Status preparePMADirs() {
  const std::string web = osInfo.WebUser;
  if (auto st = mkdirAll("/var/lib/zenivolta", 0755); !st) return st;
  if (auto st = ran(run("chmod", {"0755", "/var/lib/zenivolta"})); !st) return st;
  const std::string data = kPMADataDir;
  for (const std::string& d : {data, data + "/sessions", data + "/tmp"}) {
    if (auto st = mkdirAll(d, 0700); !st) return st;
    if (auto st = ran(run("chmod", {"0700", d})); !st) return st;
    if (auto st = chownWeb(web + ":" + web, d); !st) return st;
  }
  if (osInfo.Family == OSFamily::rhel)
    return ran(run("chcon", {"-R", "-t", "httpd_sys_rw_content_t", data}));
  return {};
}

Status writePMAConfig() {
  std::string blowfish;
  std::vector<DBServer> servers;
  {
    std::scoped_lock lk(stateMu);
    blowfish = pmaBlowfish(state.Settings.PMASecret);
    // A padded secret is kept, or every rewrite would log everyone out of phpMyAdmin.
    if (state.Settings.PMASecret.size() < 32) {
      StateChange change;
      state.Settings.PMASecret = blowfish;
      if (auto st = change.commit(); !st) return st;
    }
    servers = state.DBServers;
  }
  const std::string path = pmaDir() + "/config.inc.php";
  if (auto st = writeFileRaw(path, renderPMAConfig(blowfish, servers), 0640); !st) return st;
  return chownWeb("root:" + osInfo.WebUser, path);
}

void refreshPMAConfig() {
  if (pmaInstalled()) (void)writePMAConfig();
}

Status installPMA() {
  const std::string php = defaultPHP();
  if (php.empty()) return userErr("Сначала установите PHP");
  if (!pmaInstalled())
    if (auto st = downloadPMA(); !st) return st;
  if (auto st = preparePMADirs(); !st) return st;
  if (auto st = writePMAConfig(); !st) return st;
  if (auto st = chownWeb("root:" + osInfo.WebUser, pmaDir(), true); !st) return st;

  for (const auto& v : phpInstalled())
    if (auto st = removeFile(phpPoolDir(v) + "/" + kPMAPoolFile); !st) return st;
  if (auto st =
          writeFile(phpPoolDir(php) + "/" + kPMAPoolFile, renderPMAPool(osInfo.WebUser), 0644);
      !st)
    return st;
  if (auto st = service("restart", phpService(php)); !st) return st;

  // 0600: the file holds the proxy's key, and site users may read the other server files. The
  // key is random and its own: the web server's group reads config.inc.php, so nothing in it
  // may lead to the key.
  std::string key;
  {
    std::scoped_lock lk(stateMu);
    key = state.Settings.ProxyKey.empty() ? randToken(32) : state.Settings.ProxyKey;
  }
  if (auto st = writeFile(kPMAVhost, renderPMAVhost(homeDir, key), 0600); !st) return st;
  {
    std::scoped_lock lk(stateMu);
    if (state.Settings.ProxyKey != key) {
      StateChange change;
      state.Settings.ProxyKey = key;
      if (auto st = change.commit(); !st) return st;
    }
  }
  if (osInfo.Family == OSFamily::rhel)
    (void)run("chcon", {"-R", "-t", "httpd_sys_rw_content_t", homeDir + "/www"});
  return nginxTestReload();
}

}  // namespace zv
