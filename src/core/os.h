// Which distribution family this is, and the two ways every subsystem controls its software:
// services (with a hand-made fallback when there is no systemd) and packages.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "core/enums.h"
#include "core/error.h"
#include "core/run.h"

namespace zv {

enum class OSFamily { debian, rhel };
constexpr EnumNames<OSFamily, 2> enumNames(OSFamily) {
  return {{{OSFamily::debian, "debian"}, {OSFamily::rhel, "rhel"}}};
}

struct OSInfo {
  std::string ID = "debian";
  std::string Version = "12";
  std::string Pretty = "Debian (demo)";
  std::string Codename = "bookworm";  // VERSION_CODENAME: what apt sources name the release by
  OSFamily Family = OSFamily::debian;
  std::string WebUser = "www-data";
  bool Systemd = true;
};
extern OSInfo osInfo;  // written by detectOS only, before serving; read without a lock

inline bool rhel() {
  return osInfo.Family == OSFamily::rhel;
}

void detectOS();
// Parses os-release text into osInfo fields (Systemd left as is); exposed for tests.
OSInfo parseOSRelease(std::string_view text);

// What a service is told: "enable" also starts it (at once, and at every boot).
enum class ServiceVerb { start, stop, restart, reload, enable };
constexpr EnumNames<ServiceVerb, 5> enumNames(ServiceVerb) {
  return {{{ServiceVerb::start, "start"},
           {ServiceVerb::stop, "stop"},
           {ServiceVerb::restart, "restart"},
           {ServiceVerb::reload, "reload"},
           {ServiceVerb::enable, "enable"}}};
}

Status service(ServiceVerb verb, const std::string& name);
bool serviceActive(const std::string& name);
// nginx fronts every subsystem that serves HTTP (sites, certificates, phpMyAdmin), so its
// control lives here rather than with any one of them.
// "nginx -t"; its refusal reads "nginx -t: " and the runner's error.
Status nginxTest();
Status nginxReload();
// "nginx -t", then a reload; a refused test leaves the running nginx untouched.
Status nginxTestReload();

struct Repos;
// The package sources of the settings (a copy taken under stateMu).
Repos repoSettings();

// Packages: one table of the two package managers' options for every installer and remover.
enum class PkgOp { install, remove, update };  // update: the package lists (no packages)
// The command for op on the packages. apt always waits a while for dpkg's lock, so an install
// that meets another one (the system's own upgrades) waits instead of failing. `watched` adds
// the network limits used when the output streams into a job, where a stalled mirror must end
// in minutes, not half an hour.
Cmd pkgCommand(PkgOp op, const std::vector<std::string>& packages, bool watched = false);

// The panel's own package-manager runs, one at a time (pkgMu). pkgInstall and pkgRemove take
// it themselves; an installer whose steps must not interleave with another's (a repository,
// then its packages, then the service) holds a PkgLock across them and passes it on.
class PkgLock {
 public:
  PkgLock();

 private:
  std::unique_lock<std::mutex> lock_;
};

// Quiet, 30-minute limit.
Status pkgInstall(const std::vector<std::string>& packages);
Status pkgInstall(const PkgLock&, const std::vector<std::string>& packages);
// Quiet, purges on Debian, 10-minute limit.
Status pkgRemove(const std::vector<std::string>& packages);
Status pkgRemove(const PkgLock&, const std::vector<std::string>& packages);
// The package lists, after a repository was added; quiet, 30-minute limit.
Status pkgUpdate(const PkgLock&);

}  // namespace zv
