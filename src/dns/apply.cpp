/*
 * Writes the zones held in state.DNSZones out as BIND files and makes BIND load them. A zone
 * change runs inside changeZonesLocked, which first keeps the current files, then lets the change
 * edit the state and call applyZone or writeZonesConf. Those two build an ApplyPlan of files, a
 * check and a reload, and applyFiles carries it out. The zone list is rendered from the state, so
 * the state must be edited before the plan is built.
 */
#include "dns/apply.h"

#include <algorithm>
#include <cctype>

#include "certs/autossl.h"
#include "core/apply.h"
#include "core/files.h"
#include "core/find.h"
#include "core/globals.h"
#include "core/locks.h"
#include "core/names.h"
#include "core/os.h"
#include "core/run.h"
#include "dns/model.h"

namespace zv {

namespace {

// named's own run directory lives on a fresh tmpfs without systemd; named will not start
// without it.
void ensureRunDir() {
  // Only a directory made here gets its owner set; one that exists keeps its own. Failures are not
  // reported, because the service call that follows gives the status.
  if (osInfo.Systemd || fileExists("/run/named")) return;
  if (mkdirAll("/run/named", 0775))
    (void)run("chown", {rhel() ? "named:named" : "bind:bind", P("/run/named")});
}

// With no arguments named-checkconf reads the default configuration from its real place, so new
// files must be written before this runs. It does not load zone files, which is why
// checkZoneAndConf runs named-checkzone as well.
Status checkConf() {
  RunResult r = run("named-checkconf", {});
  if (r.err) return userErr("named-checkconf: {}", lastLines(r.out, 3));
  return {};
}

// The zone file as it stands on disk (a restored snapshot may have removed it), its owner set,
// then the whole configuration.
Status checkZoneAndConf(const std::string& zone, const std::string& file) {
  if (fileExists(file)) {
    RunResult r = run("named-checkzone", {zone, P(file)});
    if (r.err) return userErr("Ошибка в зоне: {}", lastLines(r.out, 3));
    (void)run("chown", {bindLayout().owner, P(file)});
    // SELinux can keep named from a file with the wrong label; restorecon sets the one the policy
    // gives this path.
    if (rhel()) (void)run("restorecon", {P(file)});
  }
  return checkConf();
}

Status reloadBind() {
  if (osInfo.Systemd) {
    // reconfig picks up zones added to or dropped from the list but does not reread the files of
    // zones already loaded; reload does that. When reconfig fails, for example because named is
    // not running, the service manager is asked instead.
    RunResult r = run("rndc", {"reconfig"});
    if (r.ok()) {
      (void)run("rndc", {"reload"});
      return {};
    }
  }
  ensureRunDir();
  return service(ServiceVerb::reload, "named");
}

// Shows the state at the moment of the call, so it needs stateMu held and the edit already made.
FileWrite zoneList() {
  const BindLayout l = bindLayout();
  return {l.zonesConf, renderZonesConf(state.DNSZones, l.zoneDir), 0644, ""};
}

}  // namespace

BindLayout bindLayout() {
  return bindLayout(osInfo.Family);
}

bool bindInstalled() {
  return demoMode || fileExists("/usr/sbin/named");
}

std::function<std::set<std::string>()> serverAddresses = serverIPs;

std::string serverDefaultIP() {
  return defaultIP(serverAddresses());
}

// A new zone must already be in state.DNSZones, or its file is written but the list does not name
// it. The serial moves forward in the caller's object before anything is written.
Status applyZone(DNSZone& zone) {
  if (!bindInstalled()) return userErr("DNS-сервер BIND не установлен");
  zone.Serial = nextSerial(zone.Serial);
  const BindLayout l = bindLayout();
  const std::string file = zonePath(l, zone.Name);
  if (auto st = mkdirAll(l.zoneDir, 0755); !st) return st;
  ApplyPlan plan;
  plan.files = {{file, renderZone(zone), 0644, ""}, zoneList()};
  plan.test = [name = zone.Name, file] { return checkZoneAndConf(name, file); };
  plan.reload = reloadBind;
  return applyFiles(plan);
}

Status writeZonesConf(std::vector<std::string> removes) {
  ApplyPlan plan;
  plan.files = {zoneList()};
  plan.removes = std::move(removes);
  plan.test = checkConf;
  plan.reload = reloadBind;
  return applyFiles(plan);
}

Status removeZone(const std::string& name) {
  return changeZonesLocked(name, [&]() -> Status {
    auto it = std::find_if(state.DNSZones.begin(), state.DNSZones.end(),
                           [&](const DNSZone& z) { return z.Name == name; });
    if (it == state.DNSZones.end()) return userErr("Зона не найдена");
    // Erased before writeZonesConf runs, since the list is rendered from what is left in the
    // state.
    state.DNSZones.erase(it);
    return writeZonesConf({zonePath(bindLayout(), name)});
  });
}

Result<AppliedChange> keepZones(const std::string& zone) {
  const BindLayout l = bindLayout();
  std::vector<std::string> paths{l.zonesConf};
  for (const auto& z : state.DNSZones) paths.push_back(zonePath(l, z.Name));
  // Covers a zone that is not in the state yet; an empty name adds no path.
  if (!zone.empty()) paths.push_back(zonePath(l, zone));
  return AppliedChange::keep(std::move(paths), []() -> Status {
    if (!bindInstalled()) return {};
    return reloadBind();
  });
}

Status changeZones(const std::string& zone, const std::function<Status()>& change) {
  std::scoped_lock lk(stateMu);
  return changeZonesLocked(zone, change);
}

Status changeZonesLocked(const std::string& zone, const std::function<Status()>& change) {
  return changeStateLocked([&]() -> Result<Undo> {
    // Must come before change(), which overwrites or removes the very files kept here.
    auto kept = keepZones(zone);
    if (!kept) return std::unexpected(kept.error());
    if (auto st = change(); !st) return std::unexpected(st.error());
    // The kept files move into the undo, which outlives this lambda.
    return Undo([kept = std::move(*kept)] { return kept.undo(); });
  });
}

Status setupBind() {
  const BindLayout l = bindLayout();
  // Looks for the binary itself: bindInstalled() is also true in demo mode.
  if (!fileExists("/usr/sbin/named")) {
    if (auto st = pkgInstall(l.packages); !st)
      return userErr("Не удалось установить BIND: {}", firstLine(st.error().text));
  }
  if (auto st = mkdirAll(l.zoneDir, 0755); !st) return st;

  // The zone list is written before the file that includes it, and everything is checked as
  // one configuration: named is never left including a list that is missing or refused. The
  // lock keeps a zone change from rewriting the list in between.
  std::vector<FileWrite> files;
  // On the rhel family the main named.conf is edited in place. Elsewhere the local file only gains
  // an include line, and is written only when that line is new, while the options file is replaced
  // whole.
  if (rhel()) {
    if (auto st = mkdirAll("/etc/named", 0755); !st) return st;
    files.push_back({l.includer, editNamedConf(readFile(l.includer), l.zonesConf), 0640, ""});
  } else {
    const std::string local = readFile(l.includer);
    const std::string withList = withInclude(local, l.zonesConf);
    if (withList != local) files.push_back({l.includer, withList, 0644, ""});
    files.push_back({l.options, kBindOptions, 0644, ""});
  }
  {
    std::scoped_lock lk(stateMu);
    files.insert(files.begin(), zoneList());
    // No reload is set in this plan: ownership is still to be set and named may not be running, so
    // both come after the lock is released.
    ApplyPlan plan;
    plan.files = std::move(files);
    plan.test = checkConf;
    if (auto st = applyFiles(plan); !st) return st;
  }

  // named.conf is written with mode 0640, so named reads it through its group.
  if (rhel()) {
    (void)run("chown", {"root:named", P(l.includer), P(l.zoneDir)});
    (void)run("restorecon", {"-R", P("/var/named")});
  }
  ensureRunDir();
  (void)reloadBind();  // named may not be running yet: enabling it below starts it
  return service(ServiceVerb::enable, "named");
}

Result<DNSZone> newZone(const std::string& domain, std::string ip,
                        std::vector<std::string> nameservers, bool withMail) {
  auto name = toASCII(domain);
  if (!name) return std::unexpected(name.error());
  // If the server has no usable address either, ip stays empty and the check below refuses it.
  if (ip.empty()) ip = serverDefaultIP();
  ip = trim(ip);
  if (!isIPv4(ip) && !isIPv6(ip)) return userErr("Укажите IP-адрес сервера");
  const DNSType addrType = isIPv4(ip) ? DNSType::A : DNSType::AAAA;
  if (find(state.DNSZones, &DNSZone::Name, *name)) return userErr("Зона {} уже есть", *name);

  DNSZone z;
  z.Name = *name;
  z.TTL = 3600;
  z.Email = "hostmaster@" + *name;
  z.Created = Time::now();
  auto add = [&](std::string owner, DNSType type, std::string value, int64_t prio = 0) {
    DNSRecord r;
    r.ID = randToken(5);
    r.Name = std::move(owner);
    r.Type = type;
    r.Prio = prio;
    r.Value = std::move(value);
    z.Records.push_back(std::move(r));
  };

  if (nameservers.empty()) nameservers = {"ns1." + *name + ".", "ns2." + *name + "."};
  // Without the final dot absoluteName would append the zone: ns1.other.net would become
  // ns1.other.net.example.com.
  for (auto& ns : nameservers)
    if (!ns.ends_with('.')) ns += '.';
  // Name servers inside the zone need their addresses in it, or BIND refuses the zone.
  const std::string suffix = "." + *name + ".";
  for (const auto& ns : nameservers) {
    // Only this copy is lower-cased for the comparison; the NS record keeps the name as given.
    std::string host = ns;
    for (char& c : host) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (!host.ends_with(suffix)) continue;
    // In example.com, "ns1.example.com." leaves "ns1", while "ns1.other.net." was skipped above.
    std::string rel = host.substr(0, host.size() - suffix.size());
    if (rel == "www" || (withMail && rel == "mail")) continue;  // they get an address below
    // Two entries that differ only in case would otherwise give the same address record twice.
    bool seen = std::any_of(z.Records.begin(), z.Records.end(),
                            [&](const DNSRecord& r) { return r.Name == rel; });
    if (!seen) add(rel, addrType, ip);
  }
  for (const auto& ns : nameservers) add("@", DNSType::NS, ns);
  add("@", addrType, ip);
  add("www", addrType, ip);
  // The SPF text lets the addresses of "@" and of the MX host send mail and marks other senders as
  // a soft failure.
  if (withMail) {
    add("mail", addrType, ip);
    add("@", DNSType::MX, "mail", 10);
    add("@", DNSType::TXT, "v=spf1 a mx ~all");
  }
  add("@", DNSType::CAA, std::string("0 issue \"") + kCAAIssuer + "\"");
  return z;
}

}  // namespace zv
