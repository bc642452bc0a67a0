// system.info, system.service, system.ips.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "api/api.h"
#include "core/files.h"
#include "core/globals.h"
#include "core/locks.h"
#include "core/names.h"
#include "core/os.h"
#include "core/phpnames.h"
#include "core/run.h"
#include "core/state.h"
#include "monitoring/readers.h"
#include "php/php.h"
#include "sites/backends.h"
#include "system/model.h"
#include "system/shell.h"
#include "system/system.h"

namespace zv {

namespace {

// Both fields arrive as plain request text; nothing may use them as a unit name or a verb until
// admitServiceAction has accepted them.
struct ServiceIn {
  std::string Name;
  std::string Action;
};
BOOST_DESCRIBE_STRUCT(ServiceIn, (), (Name, Action))

std::string verOf(const std::string& program, const std::vector<std::string>& args) {
  // Demo mode answers before any lookup or launch, so no program runs there.
  if (demoMode) return "demo";
  if (!have(program)) return "";
  // The 20-second limit bounds how long one program can hold up the information request.
  return versionLine(runTimeout(std::chrono::seconds(20), "", program, args).out);
}

// The affinity mask counts the CPUs this process may run on: pinned to 2 of 8, it reports 2. If
// the call fails, the online count is used, and 1 when that is not positive either, so the result
// is never below 1.
int usableCPUs() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? int(n) : 1;
}

bool olsPresent() {
  return fileExists(kOLSBin) && olsManaged();
}

// Takes mailReady as a value so that the caller can drop stateMu first: each row costs a
// serviceActive query, which must not run under the lock. Rows come out in the order they are
// added, the five managed services first.
json::array servicesList(bool mailReady) {
  const bool rhel = osInfo.Family == OSFamily::rhel;
  std::vector<ServiceRow> rows = managedServices(rhel);
  if (mailReady) {
    rows.push_back({"postfix", "Почта SMTP (Postfix)"});
    rows.push_back({"dovecot", "Почта IMAP (Dovecot)"});
    rows.push_back({"opendkim", "Подпись писем DKIM"});
  }
  if (olsPresent()) rows.push_back({"lsws", "OpenLiteSpeed (за nginx)"});
  if (apacheInstalled()) rows.push_back({rhel ? "httpd" : "apache2", "Apache (за nginx)"});
  for (const auto& v : phpInstalled()) rows.push_back({phpService(v), "PHP-FPM " + v});
  json::array out;
  for (const auto& r : rows)
    out.push_back(
        json::object{{"name", r.name}, {"title", r.title}, {"active", serviceActive(r.name)}});
  return out;
}

Result<json::value> systemInfo(Req&) {
  size_t sites = 0, dbs = 0;
  bool mailReady = false;
  {
    // The lock covers only these three reads. The programs and /proc reads below can be slow and
    // would otherwise block everything that needs the state.
    std::scoped_lock lk(stateMu);
    sites = state.Sites.size();
    dbs = state.DBs.size();
    mailReady = state.Mail.Ready;
  }
  char host[256] = {};
  // One byte is held back and the buffer starts zeroed, so the name is terminated even when
  // gethostname truncates it.
  gethostname(host, sizeof host - 1);
  utsname u{};
  uname(&u);
  MemInfo mem = memInfo();
  auto load = loadAvg();
  json::object o;
  o["hostname"] = host;
  o["os"] = osInfo.Pretty;
  o["kernel"] = trim(readProcFile("/proc/sys/kernel/osrelease"));
  o["arch"] = archName(u.machine);
  o["cpu"] = parseCPUModel(readProcFile("/proc/cpuinfo"));
  o["cores"] = usableCPUs();
  o["mem_total"] = mem.total;
  // Gives 0 instead of a negative or wrapped value when available is not below total, as when both
  // are 0.
  o["mem_used"] = mem.total > mem.available ? mem.total - mem.available : 0;
  o["uptime"] = parseUptime(readProcFile("/proc/uptime"));
  o["load"] = json::array{load[0], load[1], load[2]};
  o["panel"] = kVersion;
  o["time"] = panelTime(std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
  o["versions"] = json::object{
      {"nginx", verOf("nginx", {"-v"})},
      {"mariadb", verOf("mysql", {"--version"})},
      {"certbot", verOf("certbot", {"--version"})},
      {"pure-ftpd", have("pure-ftpd") ? "установлен" : ""},
  };
  o["services"] = servicesList(mailReady);
  o["sites"] = sites;
  o["dbs"] = dbs;
  return json::value(std::move(o));
}

// Runs in a fixed order: gather the facts, admit the name and verb, test the configuration, then
// act. A failure at any point returns its error before the service is touched.
Result<json::value> systemService(Req& r) {
  ServiceIn in;
  if (auto s = r.Bind(in); !s) return std::unexpected(s.error());
  ServiceEnv env;
  env.rhel = osInfo.Family == OSFamily::rhel;
  {
    std::scoped_lock lk(stateMu);
    env.mailReady = state.Mail.Ready;
  }
  // olsManaged is asked only for "lsws"; for other names the flag stays false, and
  // admitServiceAction reads it for that name alone.
  env.olsManaged = in.Name == "lsws" && olsManaged();
  auto verb = admitServiceAction(in.Name, in.Action, env);
  if (!verb) return std::unexpected(verb.error());
  // A configuration that fails its test is reported while the running server is left as it was.
  // Stopping skips the test, so a broken configuration cannot prevent a stop.
  if (in.Name == "nginx" && *verb != ServiceVerb::stop) {
    if (auto t = run("nginx", {"-t"}); t.err) return std::unexpected(*t.err);
  }
  if (in.Name == "lsws" && *verb != ServiceVerb::stop) {
    if (auto s = olsTest(); !s) return std::unexpected(s.error());
  }
  if (auto s = service(*verb, in.Name); !s) return std::unexpected(s.error());
  return ok();
}

// INET6_ADDRSTRLEN is enough for either family. A failed conversion gives an empty string, which
// systemIPs takes as a reason to skip the address.
std::string addrText(int family, const void* a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(family, a, buf, sizeof buf)) return "";
  return buf;
}

Result<json::value> systemIPs(Req&) {
  size_t sites = 0;
  {
    std::scoped_lock lk(stateMu);
    sites = state.Sites.size();
  }
  struct Row {
    unsigned index;
    size_t seq;
    json::object o;
  };
  std::vector<Row> rows;
  ifaddrs* list = nullptr;
  // A failure to list interfaces is answered with an empty array, not an error.
  if (getifaddrs(&list) != 0) return json::value(json::array{});
  size_t seq = 0;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs may return an entry without an address, so the pointer is checked before its
    // family is read.
    if (!i->ifa_addr || !i->ifa_name) continue;
    const uint8_t *a = nullptr, *m = nullptr;
    size_t n = 0;
    int family = i->ifa_addr->sa_family;
    if (family == AF_INET) {
      // a and m point into the list itself, in network byte order, and stay valid only until
      // freeifaddrs. n is the length that the model's address functions use to tell the families
      // apart.
      a = reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr);
      if (i->ifa_netmask)
        m = reinterpret_cast<const uint8_t*>(
            &reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr);
      n = 4;
    } else if (family == AF_INET6) {
      a = reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr.s6_addr;
      if (i->ifa_netmask) m = reinterpret_cast<sockaddr_in6*>(i->ifa_netmask)->sin6_addr.s6_addr;
      n = 16;
    } else {
      continue;
    }
    std::string text = addrText(family, a);
    if (text.empty() || isLoopback(a, n)) continue;
    json::object o;
    o["ip"] = text;
    o["prefix"] = m ? prefixLength(m, n) : 0;
    o["iface"] = i->ifa_name;
    o["version"] = n == 4 || isV4Mapped(a, n) ? "IPv4" : "IPv6";
    o["scope"] = scopeText(addressScope(a, n));
    o["up"] = (i->ifa_flags & IFF_UP) != 0;
    o["sites"] = sites;
    // The index is the sort key. if_nametoindex returns 0 if the interface has gone meanwhile,
    // which puts its rows first.
    rows.push_back({if_nametoindex(i->ifa_name), seq++, std::move(o)});
  }
  freeifaddrs(list);
  // The kernel lists every IPv4 address before every IPv6 one; the page wants them by
  // interface, each interface's addresses in their own order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& x, const Row& y) { return x.index < y.index; });
  json::array out;
  for (auto& r : rows) out.push_back(std::move(r.o));
  return json::value(std::move(out));
}

}  // namespace

void registerSystem() {
  registerActions({
      {"system.info", "", systemInfo},
      {"system.service", "Служба: управление", systemService},
      {"system.ips", "", systemIPs},
  });
  registerShell();
}

}  // namespace zv
