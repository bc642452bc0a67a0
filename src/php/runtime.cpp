#include "php/runtime.h"

#include <algorithm>
#include <mutex>

#include "core/files.h"
#include "core/globals.h"
#include "core/locks.h"
#include "core/names.h"
#include "core/os.h"
#include "core/phpnames.h"
#include "core/run.h"
#include "core/state.h"

namespace zv {

namespace {

std::string noPoints(const std::string& v) {
  std::string out;
  for (char c : v)
    if (c != '.') out += c;
  return out;
}

// Repository addresses may carry one "%s" for the distribution's major version.
std::string withMajor(std::string url, const std::string& major) {
  if (auto p = url.find("%s"); p != std::string::npos) url.replace(p, 2, major);
  return url;
}

// Addresses travel to the fixed scripts below in the environment, so a mirror address can
// never change what the script does.
Status bashScript(const std::string& script, const std::vector<std::string>& env) {
  return runTimeout(kDefaultLimit, "", "bash", {"-c", script}, env).toStatus();
}

}  // namespace

std::vector<std::string> phpPackages(const std::string& version) {
  static const char* base[] = {"fpm", "cli",  "mysql",  "gd",      "curl",    "mbstring", "xml",
                               "zip", "intl", "bcmath", "opcache", "sqlite3", "imagick",  "soap"};
  std::vector<std::string> out;
  const std::string xy = noPoints(version);
  for (std::string name : base) {
    std::string pkg;
    if (rhel()) {
      if (name == "mysql")
        name = "mysqlnd";
      else if (name == "curl" || name == "sqlite3")
        name = "pdo";
      else if (name == "zip")
        name = "pecl-zip";
      else if (name == "imagick")
        name = "pecl-imagick-im7";
      pkg = "php" + xy + "-php-" + name;
    } else {
      // opcache is built into PHP from 8.5 on and has no package of its own.
      if (name == "opcache" && compareVersions(version, "8.5") >= 0) continue;
      pkg = "php" + version + "-" + name;
    }
    if (std::find(out.begin(), out.end(), pkg) == out.end()) out.push_back(pkg);
  }
  return out;
}

std::vector<std::string> phpInstalled() {
  std::vector<std::string> out;
  for (const auto& v : phpVersions) {
    if (demoMode) {
      if (v == "8.2" || v == "8.3") out.push_back(v);
      continue;
    }
    if (fileExists(phpPoolDir(v)) && fileExists(phpFPMBin(v))) out.push_back(v);
  }
  return out;
}

std::string defaultPHP() {
  std::string chosen;
  {
    std::scoped_lock lk(stateMu);
    chosen = state.Settings.DefaultPHP;
  }
  auto installed = phpInstalled();
  if (installed.empty()) return "";
  if (std::find(installed.begin(), installed.end(), chosen) != installed.end()) return chosen;
  return installed.back();
}

// Every package-manager run goes through the package layer (its lock wait and time limit);
// only what the package manager cannot do itself is a script.
Status phpRepoSetup(const PkgLock& lock) {
  const Repos repos = repoSettings();
  if (rhel()) {
    if (fileExists("/etc/yum.repos.d/remi.repo")) return {};
    std::string major = osInfo.Version.substr(0, osInfo.Version.find('.'));
    // EPEL from the distribution's own repositories when it has it, else from its address;
    // Remi's package decides the outcome.
    if (!pkgInstall(lock, {"epel-release"})) (void)pkgInstall(lock, {withMajor(repos.EPEL, major)});
    return pkgInstall(lock, {withMajor(repos.Remi, major)});
  }
  if (osInfo.ID == "ubuntu") {
    // "ppa:owner/name": the owner's name is what the sources file of the PPA is called after.
    std::string owner = repos.SuryPPA;
    if (owner.starts_with("ppa:")) owner.erase(0, 4);
    owner = owner.substr(0, owner.find('/'));
    std::vector<std::string> env = {"ZV_PPA_OWNER=" + owner, "ZV_PPA=" + repos.SuryPPA};
    RunResult listed =
        runTimeout(kDefaultLimit, "", "bash",
                   {"-c", "ls /etc/apt/sources.list.d/ | grep -i -- \"$ZV_PPA_OWNER\""}, env);
    if (!owner.empty() && !listed.out.empty() && !listed.err) return {};
    if (auto st = pkgInstall(lock, {"software-properties-common"}); !st) return st;
    if (auto st = bashScript("LC_ALL=C.UTF-8 add-apt-repository -y \"$ZV_PPA\"", env); !st)
      return st;
    return pkgUpdate(lock);
  }
  if (fileExists("/etc/apt/sources.list.d/php-sury.list")) return {};
  if (auto st = pkgInstall(lock, {"curl", "ca-certificates", "gnupg", "lsb-release"}); !st)
    return st;
  if (auto st = bashScript(
          "curl -fsSL \"$ZV_SURY_KEY\" -o /usr/share/keyrings/php-sury.gpg && "
          "echo \"deb [signed-by=/usr/share/keyrings/php-sury.gpg] $ZV_SURY $(lsb_release -sc) "
          "main\" > /etc/apt/sources.list.d/php-sury.list",
          {"ZV_SURY_KEY=" + repos.SuryKey, "ZV_SURY=" + repos.Sury});
      !st)
    return st;
  return pkgUpdate(lock);
}

namespace {

Status installVersionPackages(const PkgLock& lock, const std::string& version) {
  auto packages = phpPackages(version);
  if (pkgInstall(lock, packages)) return {};
  // One optional package missing from the repository must not cost the whole version:
  // the service and the command line first, then the rest one by one.
  std::vector<std::string> core, rest;
  for (const auto& p : packages)
    (p.ends_with("-fpm") || p.ends_with("-cli") ? core : rest).push_back(p);
  if (auto s = pkgInstall(lock, core); !s) return s;
  for (const auto& p : rest) (void)pkgInstall(lock, {p});
  return {};
}

}  // namespace

Status phpCompletePackages(const std::string& version) {
  PkgLock lock;
  return installVersionPackages(lock, version);
}

Status phpInstall(const std::string& version) {
  PkgLock lock;
  auto installed = phpInstalled();
  if (std::find(installed.begin(), installed.end(), version) != installed.end()) return {};
  if (auto s = phpRepoSetup(lock); !s) return s;

  if (auto s = installVersionPackages(lock, version); !s) return s;
  (void)mkdirAll("/run/zenivolta-php", 0755);
  (void)mkdirAll("/run/php", 0755);
  return service(ServiceVerb::enable, phpService(version));
}

}  // namespace zv
