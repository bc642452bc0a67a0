/*
 * Samples the machine once a minute, raises notices from the samples and keeps history, traffic
 * and log offsets across restarts. statsLoop drives it: it loads the file, then on each tick turns
 * the change since the last readings into a Sample, appends it and checks the thresholds; every
 * tenth tick also scans the traffic and saves. statsMu guards the three containers, and
 * appendSample has released it before checkThresholds takes stateMu. In demo mode the loop fills
 * in synthetic data and then only sleeps.
 */
#include "monitoring/stats.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/change.h"
#include "core/files.h"
#include "core/globals.h"
#include "core/json.h"
#include "core/locks.h"
#include "core/log.h"
#include "core/notices.h"
#include "core/state.h"
#include "core/task.h"
#include "demo/demo.h"
#include "monitoring/demostats.h"
#include "monitoring/traffic.h"

namespace zv {

std::vector<Sample> statsHistory;
std::map<std::string, std::map<std::string, int64_t>> trafficByDay;
std::map<std::string, int64_t> logOffsets;

void appendSample(const Sample& s) {
  std::scoped_lock lk(statsMu);
  statsHistory.push_back(s);
  // Removes the whole surplus from the old end, which can be more than one sample after a longer
  // file was loaded.
  if (statsHistory.size() > kMaxSamples)
    statsHistory.erase(statsHistory.begin(),
                       statsHistory.begin() + (statsHistory.size() - kMaxSamples));
}

Sample makeSample(int64_t t, const CPUTimes& prevCPU, const CPUTimes& curCPU,
                  const NetBytes& prevNet, const NetBytes& curNet, double seconds,
                  const MemInfo& mem, double load1, const DiskUsage& disk) {
  Sample s;
  s.T = t;
  if (curCPU.total > prevCPU.total) {
    double dTotal = double(curCPU.total - prevCPU.total);
    // Converted before subtracting, so an idle counter that falls from 5000 to 4990 gives -10
    // instead of a huge unsigned number; the share then exceeds 100 and is clamped.
    double dIdle = double(curCPU.idle) - double(prevCPU.idle);
    // iowait may step backwards on some kernels; a share outside 0..100 would be nonsense.
    s.CPU = round1(std::clamp(100 * (1 - dIdle / dTotal), 0.0, 100.0));
  }
  if (mem.total != 0) {
    uint64_t used = mem.total > mem.available ? mem.total - mem.available : 0;
    s.Mem = round1(double(used) * 100 / double(mem.total));
  }
  s.Load = load1;
  if (disk.total != 0) s.Disk = round1(double(disk.used) * 100 / double(disk.total));
  // A counter below its earlier value, as after an interface has gone, leaves both rates at 0 for
  // this sample. Otherwise 600000 bytes in 60 seconds give 10000 a second.
  if (seconds > 0 && curNet.received >= prevNet.received && curNet.sent >= prevNet.sent) {
    s.RX = double(curNet.received - prevNet.received) / seconds;
    s.TX = double(curNet.sent - prevNet.sent) / seconds;
  }
  return s;
}

void checkThresholds(const Sample& s) {
  std::scoped_lock lk(stateMu);
  const size_t before = state.Notices.size();
  // The count alone would miss a notice that came in while another was dropped, so the last ID is
  // compared as well.
  const std::string last = before ? state.Notices.back().ID : "";
  if (s.Disk >= double(state.Settings.DiskWarn))
    addNotice(NoticeLevel::warn, "disk", fmt::format("Диск заполнен на {:.0f}%", s.Disk));
  if (s.Mem >= 95)
    addNotice(NoticeLevel::warn, "mem", fmt::format("Память занята на {:.0f}%", s.Mem));
  // Saved only when a notice was raised (an unread one holds back its repeats), so a disk that
  // stays full costs one refused save, not one a minute.
  if (state.Notices.size() != before || (before && state.Notices.back().ID != last)) saveNotices();
}

std::string statsPath() {
  return homeDir + "/var/stats.json";
}

std::string encodeStats() {
  json::object o;
  // One hold covers all three containers, so the saved offsets belong to the saved traffic. If
  // they were taken apart, a restart could count log bytes twice or lose them.
  std::scoped_lock lk(statsMu);
  json::array samples;
  samples.reserve(statsHistory.size());
  for (const Sample& s : statsHistory) samples.push_back(toJSON(s));
  o["Samples"] = std::move(samples);
  o["Traffic"] = toJSON(trafficByDay);
  o["Offsets"] = toJSON(logOffsets);
  return json::serialize(o);
}

bool decodeStats(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return false;
  const json::object& o = v.get_object();
  // Decoded into locals and moved over only when everything has parsed, so a failure halfway
  // changes nothing. A missing key is accepted and leaves its container empty.
  std::vector<Sample> samples;
  std::map<std::string, std::map<std::string, int64_t>> traffic;
  std::map<std::string, int64_t> offsets;
  if (auto* p = o.if_contains("Samples"); p && !fromJSON(*p, samples)) return false;
  if (auto* p = o.if_contains("Traffic"); p && !fromJSON(*p, traffic)) return false;
  if (auto* p = o.if_contains("Offsets"); p && !fromJSON(*p, offsets)) return false;
  std::scoped_lock lk(statsMu);
  statsHistory = std::move(samples);
  trafficByDay = std::move(traffic);
  logOffsets = std::move(offsets);
  return true;
}

void loadStats() {
  std::string text = readProcFile(statsPath());
  // A missing file also reads as "", so a first start passes without a message.
  if (text.empty()) return;
  if (!decodeStats(text)) logf("stats: {} повреждён, статистика начата заново", statsPath());
}

void saveStats() {
  // statsMu is released again when encodeStats returns, so the slower file write does not block
  // readers.
  std::string bytes = encodeStats();
  if (auto s = writeFileRaw(statsPath(), bytes, 0600); !s) logf("stats: {}", s.error().text);
}

void statsLoop() {
  loadStats();
  if (demoMode) {
    demoStats(kDemoDomain);
    // Synthetic history only: nothing is sampled or saved for the life of the process.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  using clock = std::chrono::steady_clock;
  // The first readings serve only as a baseline; the first sample follows a minute later.
  CPUTimes prevCPU = cpuTimes();
  NetBytes prevNet = netBytes();
  auto prevAt = clock::now();
  auto next = prevAt;
  for (uint64_t count = 1;; count++) {
    // Moves on from the planned time, not from the end of the work, so the time a round takes does
    // not add up to a drift.
    next += std::chrono::seconds(60);
    std::this_thread::sleep_until(next);
    auto at = clock::now();
    // Woken 150 seconds late, the loop restarts its schedule from now; otherwise the overdue ticks
    // would follow at once, with almost no interval to measure.
    if (at - next > std::chrono::seconds(60)) next = at;  // like a ticker: missed ticks are dropped
    CPUTimes curCPU = cpuTimes();
    NetBytes curNet = netBytes();
    double seconds = std::chrono::duration<double>(at - prevAt).count();
    // One bad round (an odd /proc line, a full disk) must not end sampling for good.
    runGuarded("сбор статистики", [&] {
      Sample s = makeSample(Time::now().sec, prevCPU, curCPU, prevNet, curNet, seconds, memInfo(),
                            loadAvg()[0], diskUsage("/"));
      appendSample(s);
      checkThresholds(s);
      if (count % 10 == 0) {
        // The scan comes first so that the save includes its new counts and offsets.
        scanTraffic();
        saveStats();
      }
    });
    // Moved on outside the guarded block, so a failed round does not stretch the next interval.
    prevCPU = curCPU;
    prevNet = curNet;
    prevAt = at;
  }
}

}  // namespace zv
