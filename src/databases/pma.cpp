// Installing and configuring phpMyAdmin. Each step stops the installation at its first error;
// what was done before stays (a downloaded copy is reused next time).
#include "databases/pma.h"

#include <algorithm>
#include <filesystem>
#include <memory>

#include "core/change.h"
#include "core/files.h"
#include "core/globals.h"
#include "core/locks.h"
#include "core/log.h"
#include "core/names.h"
#include "core/os.h"
#include "core/phpnames.h"
#include "core/run.h"
#include "php/php.h"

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

// curl for the release site: HTTPS only, redirects included, HTTP errors fail.
std::vector<std::string> curlArgs(std::vector<std::string> more) {
  std::vector<std::string> a{"-fsSL",  "--proto",      "=https", "--proto-redir",
                             "=https", "--max-redirs", "10",     "--connect-timeout",
                             "15"};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// curl's own words ("curl: (22) The requested URL returned error: 404") when it said any,
// rather than the exit status alone.
std::string curlReason(const std::string& text) {
  size_t p = text.rfind("curl: (");
  if (p == std::string::npos) return firstLine(text);
  return firstLine(std::string_view(text).substr(p));
}

}  // namespace

// The "latest" address redirects to a release; the checksum is fetched from beside the
// address the archive really came from, so that it belongs to the bytes downloaded. Nothing
// is unpacked before both agree (and agree with the pin, when the administrator set one).
Status downloadPMA() {
  std::string site, pin;
  {
    std::scoped_lock lk(stateMu);
    site = state.Settings.Repos.PMASite;
    pin = trim(state.Settings.Repos.PMASha256);
  }
  std::transform(pin.begin(), pin.end(), pin.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (!pin.empty() && !isSha256(pin))
    return userErr(
        "Контрольная сумма архива phpMyAdmin в настройках (settings.repos.pma_sha256) должна "
        "состоять из 64 шестнадцатеричных знаков; оставьте её пустой, чтобы проверять архив по "
        "опубликованной контрольной сумме");
  while (site.ends_with("/")) site.pop_back();
  const std::string www = homeDir + "/www";
  std::error_code ec;
  std::filesystem::create_directories(www, ec);
  std::filesystem::permissions(www, std::filesystem::perms(0755), ec);
  if (ec) return fail("не удалось создать " + www + ": " + ec.message());
  const std::string archive = www + "/pma.tmp.tar.gz", sums = www + "/pma.tmp.sha256";
  auto cleanup = [&] {
    std::error_code ignored;
    std::filesystem::remove(archive, ignored);
    std::filesystem::remove(sums, ignored);
    std::filesystem::remove_all(www + "/pma.tmp", ignored);
  };
  auto refuse = [&](Error e) -> Status {
    cleanup();
    return std::unexpected(std::move(e));
  };
  cleanup();

  RunResult got = runTimeout(std::chrono::minutes(10), "", "curl",
                             curlArgs({"--max-time", "540", "--max-filesize", "268435456", "-o",
                                       archive, "-w", "%{url_effective}", site + kPMAArchivePath}));
  if (got.err) return refuse(userError("Архив phpMyAdmin не скачан: " + curlReason(got.err->text)));
  // A demo run downloads nothing: its commands are only shown.
  const std::string final = demoMode ? site + kPMAArchivePath : trim(got.out);
  auto name = pmaArchiveName(final);
  if (!name) return refuse(name.error());
  const std::string sumsURL = final + ".sha256";
  RunResult published =
      runTimeout(std::chrono::minutes(2), "", "curl",
                 curlArgs({"--max-time", "60", "--max-filesize", "4096", "-o", sums, sumsURL}));
  if (published.err)
    return refuse(userError(fmt::format("Файл контрольной суммы phpMyAdmin не получен ({}): {}",
                                        sumsURL, curlReason(published.err->text))));
  if (!demoMode) {
    std::error_code sizeErr;
    auto size = std::filesystem::file_size(sums, sizeErr);
    if (sizeErr || size > 4096)
      return refuse(userError("Файл контрольной суммы phpMyAdmin не получен (" + sumsURL + ")"));
    auto want = parsePMAChecksum(readFileRaw(sums), *name);
    if (!want) return refuse(want.error());
    auto have = sha256RealFile(archive);  // the panel's home, outside the root prefix
    if (!have) return refuse(have.error());
    if (*have != *want)
      return refuse(userError(
          "Архив phpMyAdmin " + *name +
          " не совпадает с опубликованной контрольной суммой SHA-256; архив не установлен"));
    if (!pin.empty() && *have != pin)
      return refuse(userError(
          "Архив phpMyAdmin " + *name +
          " не совпадает с контрольной суммой из настроек (settings.repos.pma_sha256); архив "
          "не установлен"));
  }
  static const char* script =
      "set -e\n"
      "cd \"$1\"\n"
      "rm -rf pma.tmp\n"
      "mkdir pma.tmp\n"
      "tar -xzf pma.tmp.tar.gz -C pma.tmp --strip-components=1\n"
      "rm -f pma.tmp.tar.gz pma.tmp.sha256\n"
      "rm -rf phpmyadmin\n"
      "mv pma.tmp phpmyadmin\n";
  if (auto st = runTimeout(std::chrono::minutes(10), "", "bash", {"-c", script, "pma-install", www})
                    .toStatus();
      !st)
    return refuse(st.error());
  return {};
}

namespace {

Status chownWeb(const std::string& owner, const std::string& path, bool recursive = false) {
  std::vector<std::string> args;
  if (recursive) args.push_back("-R");
  args.push_back(owner);
  args.push_back(path);
  return run("chown", args).toStatus();
}

}  // namespace

Status preparePMADirs() {
  const std::string web = osInfo.WebUser;
  if (auto st = mkdirAll("/var/lib/zenivolta", 0755); !st) return st;
  if (auto st = run("chmod", {"0755", "/var/lib/zenivolta"}).toStatus(); !st) return st;
  const std::string data = kPMADataDir;
  for (const std::string& d : {data, data + "/sessions", data + "/tmp"}) {
    if (auto st = mkdirAll(d, 0700); !st) return st;
    if (auto st = run("chmod", {"0700", d}).toStatus(); !st) return st;
    if (auto st = chownWeb(web + ":" + web, d); !st) return st;
  }
  if (osInfo.Family == OSFamily::rhel)
    return run("chcon", {"-R", "-t", "httpd_sys_rw_content_t", data}).toStatus();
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
  if (auto st = service(ServiceVerb::restart, phpService(php)); !st) return st;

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
