// Which distribution family this is, and the two ways every subsystem controls its software:
// services (with a hand-made fallback when there is no systemd) and packages.
#pragma once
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
  OSFamily Family = OSFamily::debian;
  std::string WebUser = "www-data";
  bool Systemd = true;
};
extern OSInfo osInfo;  // written by detectOS only, before serving; read without a lock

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
// Packages: one table of the two package managers' options for every installer and remover.
enum class PkgOp { install, remove, update };  // update: the package lists (no packages)
// The command for op on the packages. `watched` adds the network and lock limits used when the
// output streams into a job, where a stalled mirror must end in minutes, not half an hour.
Cmd pkgCommand(PkgOp op, const std::vector<std::string>& packages, bool watched = false);
Status pkgInstall(const std::vector<std::string>& packages);  // quiet, 30-minute limit
Status pkgRemove(const std::vector<std::string>& packages);   // quiet, purges on Debian

}  // namespace zv
