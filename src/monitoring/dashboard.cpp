/*
 * Collects what the overview pages show: a snapshot of the machine and the state's counts, thinned
 * resource samples, daily traffic rows, mounted devices and folder sizes. dashboardStats fills a
 * DashboardStats and dashboardJSON turns it into the reply. resourcePoints and trafficRows work on
 * the containers handed to them and take no lock, so a caller passing the shared statistics must
 * hold statsMu or pass a copy. Demo mode swaps the machine readings for fixed values, while the
 * counts still come from state.
 */
#include "monitoring/dashboard.h"

#include <sched.h>
#include <sys/stat.h>
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/asuser.h"
#include "core/files.h"
#include "core/globals.h"
#include "core/locks.h"
#include "core/names.h"
#include "core/run.h"
#include "core/state.h"
#include "monitoring/traffic.h"

namespace zv {

namespace {

// Counts the CPUs in the calling thread's affinity mask, not those installed: pinned to 2 of 8 it
// gives 2. If the mask cannot be read the answer is 1, so it never becomes 0.
int64_t usableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return 1;
}

}  // namespace

json::array loadJSON(const std::array<double, 3>& l) {
  return json::array{l[0], l[1], l[2]};
}

Machine machineNow() {
  if (demoMode) return kDemoMachine;
  MemInfo m = memInfo();
  DiskUsage d = diskUsage("/");
  // The comparison keeps the unsigned subtraction from wrapping. Without a MemAvailable value,
  // available is 0 and the whole memory shows as used.
  return Machine{loadAvg(), m.total, m.total >= m.available ? m.total - m.available : 0, d.total,
                 d.used};
}

json::value dashboardJSON(const DashboardStats& d) {
  json::object o;
  o["cpu"] = d.CPU ? json::value(*d.CPU) : json::value(nullptr);
  o["cores"] = d.Cores;
  o["load"] = loadJSON(d.Load);
  o["mem_total"] = d.MemTotal;
  o["mem_used"] = d.MemUsed;
  o["disk_total"] = d.DiskTotal;
  o["disk_used"] = d.DiskUsed;
  o["sites"] = d.Sites;
  o["enabled"] = d.Enabled;
  o["suspended"] = d.Suspended;
  o["ftp"] = d.FTP;
  o["dbs"] = d.DBs;
  o["warnings"] = d.Warnings;
  o["updated"] = formatRFC3339(d.Updated);
  return o;
}

std::optional<double> cpuShare(const CPUTimes& a, const CPUTimes& b) {
  // Equal totals would divide by zero and a counter that went back would wrap the unsigned
  // differences below. From total 1000, idle 800 to total 1100, idle 875, the differences are 100
  // and 75, which gives 25.0.
  if (b.total <= a.total || b.idle < a.idle) return std::nullopt;
  uint64_t dTotal = b.total - a.total, dIdle = b.idle - a.idle;
  if (dIdle > dTotal) return std::nullopt;
  return round1(100 * (1 - double(dIdle) / double(dTotal)));
}

Result<DashboardStats> dashboardStats() {
  DashboardStats d;
  if (demoMode) {
    d.CPU = 12;
    d.Cores = 2;
  } else {
    // The counters only ever add up, so one reading says nothing about the present load; the share
    // comes from the difference across the wait.
    CPUTimes a = cpuTimes();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    d.CPU = cpuShare(a, cpuTimes());
    d.Cores = usableCPUs();
  }
  Machine m = machineNow();
  d.Load = m.load;
  d.MemTotal = m.memTotal;
  d.MemUsed = m.memUsed;
  d.DiskTotal = m.diskTotal;
  d.DiskUsed = m.diskUsed;
  {
    // Taken only after the wait and the machine readings, so that other users of the state are not
    // held up by them. The counts below come from one hold and agree with each other: Enabled +
    // Suspended equals Sites.
    std::scoped_lock lk(stateMu);
    d.Sites = int64_t(state.Sites.size());
    for (const Site& s : state.Sites) (s.Suspended ? d.Suspended : d.Enabled)++;
    d.FTP = int64_t(state.FTP.size());
    d.DBs = int64_t(state.DBs.size());
    for (const Notice& n : state.Notices)
      if (!n.Read && (n.Level == NoticeLevel::warn || n.Level == NoticeLevel::error)) d.Warnings++;
  }
  d.Updated = Time::now();
  return d;
}

std::vector<Sample> resourcePoints(const std::vector<Sample>& history, int64_t now, int64_t hours) {
  if (hours < 1 || hours > 168) hours = 24;
  const int64_t cutoff = now - hours * 3600;
  std::vector<Sample> in;
  for (const Sample& s : history)
    if (s.T >= cutoff) in.push_back(s);
  // The + 1 keeps the step from being 0 for short histories and the result at 300 points or fewer.
  // A day of 1440 samples gives step 5 and 288 points; a week of 10080 gives step 34 and 297.
  const size_t step = in.size() / 300 + 1;
  std::vector<Sample> out;
  for (size_t i = 0; i < in.size(); i += step) out.push_back(in[i]);
  return out;
}

TrafficAnswer trafficRows(const std::map<std::string, std::map<std::string, int64_t>>& traffic,
                          const std::string& today, int64_t days) {
  if (days < 1 || days > 400) days = 30;
  TrafficAnswer a;
  std::map<std::string, int64_t> sums;
  // Counting down to 0 puts the oldest day first and today last. A day without traffic still gets
  // a row, with no sites and a total of 0, so the table has no gaps.
  for (int64_t back = days - 1; back >= 0; back--) {
    std::string day = dayBefore(today, int(back));
    json::object sites;
    int64_t total = 0;
    if (auto it = traffic.find(day); it != traffic.end())
      for (const auto& [site, bytes] : it->second) {
        sites[site] = bytes;
        total += bytes;
        sums[site] += bytes;
      }
    a.days.push_back(json::object{{"day", day}, {"sites", std::move(sites)}, {"total", total}});
  }
  a.sites.assign(sums.begin(), sums.end());
  // The sums arrive in name order from the map, and the stable sort keeps that order among sites
  // with equal totals.
  std::stable_sort(a.sites.begin(), a.sites.end(),
                   [](const auto& x, const auto& y) { return x.second > y.second; });
  return a;
}

namespace {

// /proc/mounts writes blanks, tabs, line feeds and backslashes of mount points as \ooo.
std::string unescapeMount(std::string_view s) {
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // Decodes only a backslash followed by three octal digits; other backslashes are copied as
    // they are. "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank, and i skips the three digits.
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      out += char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::vector<MountPart> parseMounts(std::string_view text) {
  std::vector<MountPart> out;
  for (std::string_view line : splitLines(text)) {
    std::string_view f[3];
    size_t n = 0, i = 0;
    // Picks out the device, the mount point and the file system type; the rest of the line is not
    // looked at.
    while (n < 3) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
      if (i >= line.size()) break;
      size_t j = i;
      while (j < line.size() && line[j] != ' ' && line[j] != '\t') j++;
      f[n++] = line.substr(i, j - i);
      i = j;
    }
    if (n < 3 || !f[0].starts_with("/dev/")) continue;
    // The first line of a device wins, so a bind mount or second mount of it does not list the
    // same disk twice.
    if (std::any_of(out.begin(), out.end(), [&](const MountPart& p) { return p.dev == f[0]; }))
      continue;
    out.push_back({std::string(f[0]), unescapeMount(f[1]), std::string(f[2])});
  }
  return out;
}

// Adds up the lengths of the non-directories below the path. Links count with their own size and
// are not followed, and directories add nothing. An error while moving on ends the walk with the
// sum so far.
int64_t walkSize(const std::string& realPath) {
  namespace fs = std::filesystem;
  std::error_code ec;
  int64_t total = 0;
  struct stat st {};
  if (::lstat(realPath.c_str(), &st) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) return st.st_size;
  fs::recursive_directory_iterator it(realPath, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    total += st.st_size;
  }
  return total;
}

int64_t dirSize(const std::string& path, const std::string& asUser) {
  if (!demoMode) {
    // du may take long on large trees; it is the walk below that must not be cut short.
    Cmd c{.program = "du", .args = {"-sb", path}, .limit = std::chrono::hours(24)};
    // A site user's home or site folder is measured by the user: as root, a link the user put
    // on the way would have du walk (and show the size of) any folder of the system. What the
    // user cannot read is left out and du still prints its total, so that is taken as it is.
    if (!asUser.empty()) {
      c.args = {"-sb", "--", path};
      c = asUserCmd(std::move(c), asUser);
    }
    RunResult r = runCmd(c);
    // Without a user, a failed du falls through to the walk. With one, this block always returns,
    // because the walk would run with this process's rights instead of the user's.
    if (r.ok() || !asUser.empty()) {
      for (std::string_view line : splitLines(r.out)) {
        // Takes the number that starts the first line beginning with a digit and stops at the
        // first other character: "4096", a tab and the path give 4096. Other lines are passed
        // over.
        if (line.empty() || line[0] < '0' || line[0] > '9') continue;
        int64_t v = 0;
        for (char ch : line) {
          if (ch < '0' || ch > '9') break;
          v = v * 10 + (ch - '0');
        }
        return v;
      }
      return 0;
    }
  }
  return walkSize(P(path));
}

}  // namespace zv
