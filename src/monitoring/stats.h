// The week of per-minute resource samples, the per-site traffic counters and the file that
// keeps both across restarts (homeDir/var/stats.json).
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "core/error.h"
#include "monitoring/readers.h"

namespace zv {

struct Sample {
  int64_t T = 0;    // Unix seconds
  double CPU = 0;   // percent, one decimal
  double Mem = 0;   // percent, one decimal
  double Load = 0;  // 1-minute load average
  double Disk = 0;  // percent of the root file system, one decimal
  double RX = 0;    // bytes per second, every interface but "lo"
  double TX = 0;
};
BOOST_DESCRIBE_STRUCT(Sample, (), (T, CPU, Mem, Load, Disk, RX, TX))

inline constexpr size_t kMaxSamples = 10080;  // seven days of one-minute samples

// All three guarded by statsMu.
extern std::vector<Sample> statsHistory;  // oldest first
// day ("2026-10-05") -> site domain -> bytes served that day
extern std::map<std::string, std::map<std::string, int64_t>> trafficByDay;
extern std::map<std::string, int64_t> logOffsets;  // access-log path -> bytes already counted

// Appends under statsMu and keeps the newest kMaxSamples.
void appendSample(const Sample& s);

// One sample from the readings at the start and the end of an interval of `seconds`.
Sample makeSample(int64_t t, const CPUTimes& prevCPU, const CPUTimes& curCPU,
                  const NetBytes& prevNet, const NetBytes& curNet, double seconds,
                  const MemInfo& mem, double load1, const DiskUsage& disk);

// Warning notices for a full disk or memory. Takes stateMu; does not save the state.
void checkThresholds(const Sample& s);

std::string statsPath();  // homeDir + "/var/stats.json"
// Replaces the in-memory statistics with the file's; a missing or broken file leaves them
// empty.
void loadStats();
// Encodes the statistics; exposed so that tests can check the file's shape.
std::string encodeStats();
// Decodes a statistics file; false (and nothing changed) when it is not of the right shape.
bool decodeStats(std::string_view text);
// Writes the file atomically with mode 0600; failures wait for the next save.
void saveStats();

// The sampling task: one sample a minute, the traffic scan and a save every ten. Never returns.
void statsLoop();

}  // namespace zv
