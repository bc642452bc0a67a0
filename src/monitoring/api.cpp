// The stats.*, logs.* and notices.* actions: the overview pages, the journals, the sites' own
// logs and the notices.
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include "api/api.h"
#include "core/change.h"
#include "core/files.h"
#include "core/globals.h"
#include "core/journal.h"
#include "core/locks.h"
#include "core/names.h"
#include "core/paths.h"
#include "core/state.h"
#include "monitoring/dashboard.h"
#include "monitoring/logs.h"
#include "monitoring/monitoring.h"
#include "monitoring/traffic.h"

namespace zv {

namespace {

struct HoursReq {
  int64_t Hours = 0;
};
// Lists the fields for reflection, which is how Bind can fill a request by member name. A field
// added to the struct must be added here too. One that the request leaves out keeps its default,
// here 0 hours.
BOOST_DESCRIBE_STRUCT(HoursReq, (), (Hours))
struct DaysReq {
  int64_t Days = 0;
};
BOOST_DESCRIBE_STRUCT(DaysReq, (), (Days))

Result<json::value> statsDashboard(Req& r) {
  auto d = dashboardStats();
  if (!d) return std::unexpected(d.error());
  return dashboardJSON(*d);
}

Result<json::value> statsResources(Req& r) {
  HoursReq q;
  if (auto s = r.Bind(q); !s) return std::unexpected(s.error());
  std::vector<Sample> history;
  {
    // The history is copied under its lock, and the points are picked and converted to JSON after
    // the lock is gone.
    std::scoped_lock lk(statsMu);
    history = statsHistory;
  }
  json::array points;
  for (const Sample& s : resourcePoints(history, Time::now().sec, q.Hours))
    points.push_back(toJSON(s));
  Machine m = machineNow();
  // The current figures are measured during the request and sent apart from the stored points, so
  // they are present even when the history is empty.
  json::object now{{"mem_total", m.memTotal},
                   {"mem_used", m.memUsed},
                   {"disk_total", m.diskTotal},
                   {"disk_used", m.diskUsed},
                   {"load", loadJSON(m.load)}};
  return json::object{{"points", std::move(points)}, {"now", std::move(now)}};
}

Result<json::value> statsTraffic(Req& r) {
  DaysReq q;
  if (auto s = r.Bind(q); !s) return std::unexpected(s.error());
  TrafficAnswer a;
  {
    // Here the rows are computed under the lock, because trafficRows reads the shared table
    // directly instead of a copy.
    std::scoped_lock lk(statsMu);
    a = trafficRows(trafficByDay, localToday(), q.Days);
  }
  // With no site traffic the answer holds null for "sites" and not an empty array, so a client
  // must accept both kinds.
  json::value sites = nullptr;
  if (!a.sites.empty()) {
    json::array list;
    for (const auto& [site, bytes] : a.sites)
      list.push_back(json::object{{"site", site}, {"bytes", bytes}});
    sites = std::move(list);
  }
  return json::object{{"days", std::move(a.days)}, {"sites", std::move(sites)}};
}

Result<json::value> statsDisk(Req&) {
  json::array parts;
  // Demo mode reports one made-up partition, and the loop below then gets an empty list, so the
  // real mounts are not read.
  if (demoMode)
    parts.push_back(json::object{{"dev", "/dev/vda1"},
                                 {"mount", "/"},
                                 {"fs", "ext4"},
                                 {"total", kDemoMachine.diskTotal},
                                 {"used", kDemoMachine.diskUsed}});
  for (const MountPart& p :
       demoMode ? std::vector<MountPart>{} : parseMounts(readProcFile("/proc/mounts"))) {
    DiskUsage d = diskUsage(p.mount);
    parts.push_back(json::object{
        {"dev", p.dev}, {"mount", p.mount}, {"fs", p.fs}, {"total", d.total}, {"used", d.used}});
  }
  // When no partition was found, for instance because /proc/mounts gave nothing usable, the root
  // file system is reported so that the list has at least one entry.
  if (parts.empty()) {
    DiskUsage d = diskUsage("/");
    parts.push_back(json::object{
        {"dev", "/"}, {"mount", "/"}, {"fs", ""}, {"total", d.total}, {"used", d.used}});
  }
  // Copied so that the directory sizes below, which can take long on large trees, are measured
  // without holding the state lock.
  std::vector<SiteUser> users;
  std::vector<Site> sites;
  {
    std::scoped_lock lk(stateMu);
    users = state.Users;
    sites = state.Sites;
  }
  json::array items;
  // Adds one row and measures its directory on the spot. The owner's name goes to dirSize for
  // users and sites; the system rows leave it empty.
  auto item = [&](const char* kind, const std::string& name, const std::string& path,
                  const std::string& user = "") {
    items.push_back(json::object{
        {"kind", kind}, {"name", name}, {"path", path}, {"size", dirSize(path, user)}});
  };
  // A site whose root lies inside its user's home is counted in both rows, so the sizes are not
  // meant to be added up.
  for (const SiteUser& u : users) item("user", u.Name, u.Home, u.Name);
  for (const Site& s : sites) item("site", s.Domain, s.Root, s.User);
  item("sys", "Резервные копии", "/var/backups/zenivolta");
  item("sys", "Базы данных MariaDB", "/var/lib/mysql");
  item("sys", "Системные журналы", "/var/log");
  return json::object{{"parts", std::move(parts)}, {"items", std::move(items)}};
}

// Works for any element type that has a toJSON overload. The order is kept, and an empty vector
// gives an empty array, not null.
template <class T>
json::array listJSON(const std::vector<T>& v) {
  json::array a;
  a.reserve(v.size());
  for (const T& e : v) a.push_back(toJSON(e));
  return a;
}

struct OpsReq {
  std::string Q;
  bool Errors = false;
};
BOOST_DESCRIBE_STRUCT(OpsReq, (), (Q, Errors))

Result<json::value> logsOps(Req& r) {
  OpsReq q;
  if (auto s = r.Bind(q); !s) return std::unexpected(s.error());
  // Lowered once here, while each entry is lowered in the filter, which makes the search ignore
  // case.
  const std::string needle = lowerText(q.Q);
  // Both conditions must hold when both are set: errors only, and the text found. The lambda
  // refers to q and needle by reference, which is fine as long as it is used inside this function
  // alone.
  std::function<bool(const OpEntry&)> filter = [&](const OpEntry& e) {
    if (q.Errors && e.Status != OpStatus::error) return false;
    if (needle.empty()) return true;
    // The fields are joined with spaces and searched as one string, so a needle may span two of
    // them: "add exa" matches the action "site.add" followed by the object "example.com".
    return lowerText(e.Action + " " + e.Object + " " + e.Error + " " + e.IP).find(needle) !=
           std::string::npos;
  };
  return listJSON(tailJSONL<OpEntry>("ops.jsonl", 500, filter));
}

Result<json::value> logsVisits(Req&) {
  return listJSON(tailJSONL<VisitEntry>("visits.jsonl", 500, nullptr));
}

Result<json::value> logsWWWFiles(Req&) {
  std::vector<SiteLog> logs;
  {
    // siteLogsLocked expects stateMu to be held by its caller. The files themselves are examined
    // afterwards, without the lock.
    std::scoped_lock lk(stateMu);
    logs = siteLogsLocked();
  }
  json::array rows;
  for (const SiteLog& l : logs) {
    struct stat st {};
    // lstat does not follow symbolic links, so a link, like a missing file or a directory, does
    // not count as a log. Such a row stays in the list with size 0 and a zero time.
    bool file = ::lstat(P(l.path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    Time mtime = file ? Time::fromUnix(st.st_mtim.tv_sec, int32_t(st.st_mtim.tv_nsec)) : Time{};
    rows.push_back(json::object{{"site", l.site},
                                {"kind", l.kind},
                                {"path", l.path},
                                {"size", file ? int64_t(st.st_size) : 0},
                                {"mtime", formatRFC3339(mtime)}});
  }
  return rows;
}

struct ReadReq {
  std::string Path;
  int64_t Lines = 0;
  std::string Q;
};
BOOST_DESCRIBE_STRUCT(ReadReq, (), (Path, Lines, Q))

Result<json::value> logsWWWRead(Req& r) {
  ReadReq q;
  if (auto s = r.Bind(q); !s) return std::unexpected(s.error());
  auto lines = readSiteLog(q.Path, q.Lines, q.Q);
  if (!lines) return std::unexpected(lines.error());
  json::array a;
  // The loop variable is a non-const reference, so each line is moved out of the result and not
  // copied.
  for (auto& l : *lines) a.emplace_back(std::move(l));
  return a;
}

Result<json::value> noticesList(Req&) {
  // The copy lets the list be sorted for display without changing the stored order or keeping the
  // lock.
  std::vector<Notice> list;
  {
    std::scoped_lock lk(stateMu);
    list = state.Notices;
  }
  // Newest first; the stable sort keeps notices with equal times in their stored order.
  std::stable_sort(list.begin(), list.end(),
                   [](const Notice& a, const Notice& b) { return a.Time > b.Time; });
  return listJSON(list);
}

struct ReadNoticeReq {
  std::string ID;
  bool All = false;
};
BOOST_DESCRIBE_STRUCT(ReadNoticeReq, (), (ID, All))

Result<json::value> noticesRead(Req& r) {
  ReadNoticeReq q;
  if (auto s = r.Bind(q); !s) return std::unexpected(s.error());
  // Held over the edit and the commit, so no other holder sees or changes the notices halfway. The
  // change object is declared after the lock and is therefore destroyed before the lock is
  // released.
  std::scoped_lock lk(stateMu);
  StateChange change;
  // All overrides the ID. An ID that matches nothing marks no notice, yet the commit still runs
  // and the answer is a success.
  for (Notice& n : state.Notices)
    if (q.All || n.ID == q.ID) n.Read = true;
  if (auto st = change.commit(); !st) return std::unexpected(st.error());
  return ok();
}

Result<json::value> noticesClear(Req&) {
  std::scoped_lock lk(stateMu);
  StateChange change;
  // Removes every notice, read or not. The change object is created before this edit and commit
  // follows it, the same order as in noticesRead.
  state.Notices.clear();
  if (auto st = change.commit(); !st) return std::unexpected(st.error());
  return ok();
}

struct NoticeSettingsReq {
  std::string Email;
  int64_t DiskWarn = 0;
  bool Save = false;
};
BOOST_DESCRIBE_STRUCT(NoticeSettingsReq, (), (Email, DiskWarn, Save))

Result<json::value> noticesSettings(Req& r) {
  NoticeSettingsReq q;
  if (auto s = r.Bind(q); !s) return std::unexpected(s.error());
  // One action both reads and writes: without Save it only returns the current settings. The lock
  // also covers building the answer, which reads the shared state.
  std::scoped_lock lk(stateMu);
  if (q.Save) {
    // An empty address is accepted and clears the stored one; only a non-empty one is checked.
    if (!q.Email.empty() && !validEmail(q.Email)) return userErr("Неверный e-mail");
    // 50 and 99 are both allowed. A save that leaves DiskWarn out carries 0 and is refused. Both
    // checks come before the first assignment, so a refused request changes nothing, not even the
    // e-mail.
    if (q.DiskWarn < 50 || q.DiskWarn > 99) return userErr("Порог диска от 50 до 99%");
    StateChange change;
    state.Settings.Email = q.Email;
    state.Settings.DiskWarn = q.DiskWarn;
    if (auto st = change.commit(); !st) return std::unexpected(st.error());
  }
  return json::object{{"email", state.Settings.Email}, {"disk_warn", state.Settings.DiskWarn}};
}

}  // namespace

// The handlers are local to this namespace, so this table is the way to reach them: a new handler
// answers requests only after it gets a row here.
void registerMonitoring() {
  registerActions({
      {"stats.dashboard", "", statsDashboard},
      {"stats.resources", "", statsResources},
      {"stats.traffic", "", statsTraffic},
      {"stats.disk", "", statsDisk},
      {"logs.ops", "", logsOps},
      {"logs.visits", "", logsVisits},
      {"logs.www.files", "", logsWWWFiles},
      {"logs.www.read", "", logsWWWRead},
      {"notices.list", "", noticesList},
      {"notices.read", "", noticesRead},
      {"notices.clear", "", noticesClear},
      {"notices.settings", "", noticesSettings},
  });
}

}  // namespace zv
