// Readers of the kernel's counters. Each reads its file afresh on every call; an unreadable
// file or a missing value reads as zeros, never as an error. The parse* forms take the file's
// text so that copies of real files can be fed to them.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zv {

struct CPUTimes {
  uint64_t idle = 0;   // idle + iowait
  uint64_t total = 0;  // the first eight counters of the "cpu" line
};
struct MemInfo {
  uint64_t total = 0;      // bytes
  uint64_t available = 0;  // bytes; 0 when the kernel does not report MemAvailable
};
struct NetBytes {
  uint64_t received = 0;  // every interface but "lo"
  uint64_t sent = 0;
};
struct DiskUsage {
  uint64_t total = 0;
  uint64_t used = 0;  // including the space reserved for the superuser
};

CPUTimes parseCPUTimes(std::string_view procStat);
MemInfo parseMemInfo(std::string_view procMeminfo);
NetBytes parseNetBytes(std::string_view procNetDev);
std::array<double, 3> parseLoadAvg(std::string_view procLoadavg);

CPUTimes cpuTimes(const std::string& path = "/proc/stat");
MemInfo memInfo(const std::string& path = "/proc/meminfo");
NetBytes netBytes(const std::string& path = "/proc/net/dev");
std::array<double, 3> loadAvg(const std::string& path = "/proc/loadavg");
DiskUsage diskUsage(const std::string& path);

// Kernel files report a size of 0, so they are read to the end; "" when unreadable.
std::string readProcFile(const std::string& path);

// One decimal, halves up; the values it is used for are never negative.
double round1(double v);

}  // namespace zv
