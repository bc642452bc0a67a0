// What the overview pages show: the live dashboard, the resource chart, the traffic table and
// the disk breakdown.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "monitoring/stats.h"

namespace zv {

// What the overview shows of this machine; in demo mode always kDemoMachine.
struct Machine {
  std::array<double, 3> load;
  uint64_t memTotal, memUsed, diskTotal, diskUsed;
};
// The demo shows one fixed machine on every page, never the one it happens to run on.
inline constexpr Machine kDemoMachine{
    {0.13, 0.11, 0.09}, 4294967296, 1073741824, 42949672960, 19327352832};
Machine machineNow();
json::array loadJSON(const std::array<double, 3>& l);

struct DashboardStats {
  std::optional<double> CPU;  // null when it cannot be measured
  int64_t Cores = 0;
  std::array<double, 3> Load{};
  uint64_t MemTotal = 0, MemUsed = 0, DiskTotal = 0, DiskUsed = 0;
  int64_t Sites = 0, Enabled = 0, Suspended = 0, FTP = 0, DBs = 0, Warnings = 0;
  Time Updated;
};
json::value dashboardJSON(const DashboardStats& d);

// Waits 250 ms between two CPU readings.
Result<DashboardStats> dashboardStats();

// CPU busy share between two readings, or null when the counters moved implausibly.
std::optional<double> cpuShare(const CPUTimes& a, const CPUTimes& b);

// Samples at or after now - hours (hours outside 1..168 mean 24), thinned to about 300.
std::vector<Sample> resourcePoints(const std::vector<Sample>& history, int64_t now, int64_t hours);

struct TrafficAnswer {
  json::array days;  // rows {"day", "sites", "total"}, oldest first, ending with today
  std::vector<std::pair<std::string, int64_t>> sites;  // per-site sums, largest first
};
// The last `days` days (outside 1..400 mean 30) ending with `today`.
TrafficAnswer trafficRows(const std::map<std::string, std::map<std::string, int64_t>>& traffic,
                          const std::string& today, int64_t days);

struct MountPart {
  std::string dev, mount, fs;
};
// "/dev/..." devices of /proc/mounts, each once, mount points unescaped.
std::vector<MountPart> parseMounts(std::string_view procMounts);

// Bytes under a path: du -sb, or a walk of the tree under the root prefix in demo mode or
// when du fails. Never fails; an unreadable tree counts as 0. With `asUser` (a site user's
// home or site folder) du runs as that user and there is no walk as root.
int64_t dirSize(const std::string& path, const std::string& asUser = "");
int64_t walkSize(const std::string& realPath);

}  // namespace zv
