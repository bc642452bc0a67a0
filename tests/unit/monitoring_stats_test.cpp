/*
 * Tests the statistics from end to end: building a sample from two counter readings, keeping and
 * saving the history, raising notices at thresholds, and shaping samples and traffic for display.
 * The history, the daily traffic and the log offsets are globals guarded by statsMu, while notices
 * and settings sit in state under stateMu. Tests that use these globals reset them first and take
 * the lock only around direct access, not around the calls under test. The pure functions are
 * checked with fixed clocks and dates, so their results do not depend on the day of the run.
 */
#include <sys/stat.h>
#include <cmath>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/globals.h"
#include "core/json.h"
#include "core/locks.h"
#include "core/state.h"
#include "monitoring/dashboard.h"
#include "monitoring/demostats.h"
#include "monitoring/stats.h"
#include "support/files.h"
#include "support/scratch.h"

using namespace zv;
using zv::testing_files::slurp;
namespace fs = std::filesystem;

namespace {

// The globals outlive a test, so samples left by one would be counted by the next in the same
// process. This takes statsMu itself, so call it with the lock free.
void clearStats() {
  std::scoped_lock lk(statsMu);
  statsHistory.clear();
  trafficByDay.clear();
  logOffsets.clear();
}

// The statistics file lives in the scratch home.
class StatsFile : public zv::testing::ScratchRoot {
 protected:
  StatsFile() : ScratchRoot("mon") {}
};
// Sizes of real folders, measured by a real du.
class DashboardFiles : public zv::testing::ScratchRoot {
 protected:
  DashboardFiles() : ScratchRoot("mon") {}
  void SetUp() override {
    ScratchRoot::SetUp();
    // Comes after the base SetUp so that nothing done there can replace the runner chosen here.
    setRunner(nullptr);
  }
};

}  // namespace

TEST(Sample, FromTwoReadings) {
  // The readings are idle then total, and received then sent. In "busy quarter" the total grows by
  // 100 and idle by 75, so 25% was busy; (5600 - 5000) / 60 s = 10 received and (8200 - 7000) / 60
  // s = 20 sent per second. Memory is (1000 - 250) / 1000 = 75%.
  CPUTimes c0{100, 1000};
  NetBytes n0{5000, 7000};
  MemInfo mem{1000, 250};
  DiskUsage disk{1000, 913};
  struct Case {
    const char* name;
    CPUTimes c1;
    NetBytes n1;
    MemInfo mem;
    // When one network counter falls, both rates become 0, even though the other grew: in "counter
    // reset" sent rises from 7000 to 9000 and TX is still 0. Zero CPU time or zero total memory
    // gives 0 rather than a division by zero.
    double cpu, memPct, rx, tx;
  } cases[] = {
      {"busy quarter", {175, 1100}, {5600, 8200}, mem, 25, 75, 10, 20},
      {"no CPU time passed", {100, 1000}, {5000, 7000}, mem, 0, 75, 0, 0},
      {"counter reset", {175, 1100}, {100, 9000}, mem, 25, 75, 0, 0},
      {"no MemAvailable", {175, 1100}, {5000, 7000}, {1000, 0}, 25, 100, 0, 0},
      {"no meminfo", {175, 1100}, {5000, 7000}, {0, 0}, 25, 0, 0, 0},
      // iowait stepping back must not give a share above 100.
      {"idle went back", {90, 1100}, {5000, 7000}, mem, 100, 75, 0, 0},
  };
  for (const auto& c : cases) {
    Sample s = makeSample(1700000000, c0, c.c1, n0, c.n1, 60, c.mem, 0.42, disk);
    EXPECT_EQ(s.T, 1700000000) << c.name;
    EXPECT_DOUBLE_EQ(s.CPU, c.cpu) << c.name;
    EXPECT_DOUBLE_EQ(s.Mem, c.memPct) << c.name;
    EXPECT_DOUBLE_EQ(s.RX, c.rx) << c.name;
    EXPECT_DOUBLE_EQ(s.TX, c.tx) << c.name;
    EXPECT_DOUBLE_EQ(s.Load, 0.42) << c.name;
    EXPECT_DOUBLE_EQ(s.Disk, 91.3) << c.name;
  }
  // A disk of unknown size, total 0, must also give 0 and not a NaN.
  EXPECT_DOUBLE_EQ(makeSample(0, c0, c0, n0, n0, 60, mem, 0, {0, 0}).Disk, 0);
}

TEST(Sample, HistoryKeepsTheNewestWeek) {
  clearStats();
  // The loop includes kMaxSamples itself, so one sample too many goes in and the oldest, T = 0,
  // has to drop out.
  for (int64_t t = 0; t <= int64_t(kMaxSamples); t++) appendSample(Sample{.T = t});
  std::scoped_lock lk(statsMu);
  ASSERT_EQ(statsHistory.size(), kMaxSamples);
  EXPECT_EQ(statsHistory.front().T, 1);
  EXPECT_EQ(statsHistory.back().T, int64_t(kMaxSamples));
}

TEST_F(StatsFile, SavesAndLoadsTheThreeParts) {
  clearStats();
  appendSample(Sample{.T = 1700000000,
                      .CPU = 12.3,
                      .Mem = 45.6,
                      .Load = 0.07,
                      .Disk = 37,
                      .RX = 1234.5678,
                      .TX = 0.1});
  {
    // The lock ends with this block, before saveStats is called.
    std::scoped_lock lk(statsMu);
    trafficByDay["2026-10-05"]["example.com"] = 7330;
    logOffsets["/var/log/zenivolta/sites/example/example.com.access.log"] = 412;
  }
  saveStats();
  struct stat st {};
  ASSERT_EQ(stat(statsPath().c_str(), &st), 0);
  // The mask strips the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  json::value v = json::parse(slurp(statsPath()));
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.as_object().size(), 3u);
  // The key names are the format on disk: renaming one would make files saved earlier unreadable.
  // The exact comparison also requires that a double survives the trip through text unchanged.
  EXPECT_EQ(v.at("Samples").at(0).at("cpu").to_number<double>(), 12.3);
  EXPECT_EQ(v.at("Traffic").at("2026-10-05").at("example.com").to_number<int64_t>(), 7330);

  clearStats();
  loadStats();
  std::scoped_lock lk(statsMu);
  ASSERT_EQ(statsHistory.size(), 1u);
  EXPECT_DOUBLE_EQ(statsHistory[0].RX, 1234.5678);
  EXPECT_DOUBLE_EQ(statsHistory[0].Load, 0.07);
  EXPECT_EQ(trafficByDay["2026-10-05"]["example.com"], 7330);
  EXPECT_EQ(logOffsets["/var/log/zenivolta/sites/example/example.com.access.log"], 412);
}

TEST_F(StatsFile, BrokenOrMisshapenFileStartsEmpty) {
  // The damage sits at different depths: JSON cut short, a wrong type at the top, a number in
  // place of the sample list, and a string where a byte count belongs, inside otherwise good data.
  const char* bad[] = {"{\"Samples\": [{\"t\": 1,", "[]", "{\"Samples\": 5}",
                       "{\"Samples\": [], \"Traffic\": {\"2026-10-05\": {\"a\": \"x\"}}}", ""};
  for (const char* text : bad) {
    clearStats();
    // The temporary stream truncates the previous case and is closed at the end of the statement,
    // so loadStats sees the full text.
    std::ofstream(statsPath()) << text;
    loadStats();
    // Scoped to one pass of the loop, because clearStats locks statsMu again in the next.
    std::scoped_lock lk(statsMu);
    EXPECT_TRUE(statsHistory.empty() && trafficByDay.empty() && logOffsets.empty()) << text;
  }
  // The next save replaces the broken file with a good one.
  appendSample(Sample{.T = 5});
  saveStats();
  clearStats();
  loadStats();
  std::scoped_lock lk(statsMu);
  ASSERT_EQ(statsHistory.size(), 1u);
  EXPECT_EQ(statsHistory[0].T, 5);
}

TEST_F(StatsFile, NullMapsReadAsEmpty) {
  clearStats();
  // Null is accepted for a map, unlike the wrong types above: the sample beside it must still
  // load, even with most of its fields absent.
  std::ofstream(statsPath()) << R"({"Offsets":null,"Samples":[{"t":9,"cpu":1.5}],"Traffic":null})";
  loadStats();
  std::scoped_lock lk(statsMu);
  ASSERT_EQ(statsHistory.size(), 1u);
  EXPECT_DOUBLE_EQ(statsHistory[0].CPU, 1.5);
  EXPECT_TRUE(trafficByDay.empty());
}

TEST(Thresholds, OneUnreadNoticePerKey) {
  {
    std::scoped_lock lk(stateMu);
    state.Notices.clear();
    state.Settings.DiskWarn = 90;
  }
  // Returns a copy made under the lock, so the checks can look at the notices without holding
  // stateMu.
  auto notices = [] {
    std::scoped_lock lk(stateMu);
    return state.Notices;
  };
  checkThresholds(Sample{.Mem = 50, .Disk = 89.9});
  EXPECT_TRUE(notices().empty());

  checkThresholds(Sample{.Mem = 50, .Disk = 91});
  // The first disk notice is still unread, so this reading adds nothing and the text stays at 91%.
  checkThresholds(Sample{.Mem = 50, .Disk = 92.4});
  auto n = notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].Level, NoticeLevel::warn);
  EXPECT_EQ(n[0].Key, "disk");
  EXPECT_EQ(n[0].Text, "Диск заполнен на 91%");

  {
    std::scoped_lock lk(stateMu);
    state.Notices[0].Read = true;
  }
  // Once the notice is read, the key may raise a new one. The limit is inclusive, since a disk at
  // exactly 90 counts, and the disk notice comes before the memory one.
  checkThresholds(Sample{.Mem = 95, .Disk = 90});
  n = notices();
  ASSERT_EQ(n.size(), 3u);
  EXPECT_EQ(n[1].Text, "Диск заполнен на 90%");
  EXPECT_EQ(n[2].Key, "mem");
  EXPECT_EQ(n[2].Text, "Память занята на 95%");

  {
    std::scoped_lock lk(stateMu);
    state.Notices.clear();
    state.Settings.DiskWarn = 95;
  }
  // The limit comes from the settings: 94.9 would have passed the earlier 90 but stays below 95.
  checkThresholds(Sample{.Mem = 10, .Disk = 94.9});
  EXPECT_TRUE(notices().empty());
}

TEST(Resources, ThinnedToAboutThreeHundredPoints) {
  const int64_t now = 1700000000;
  std::vector<Sample> week;
  // Oldest first, one sample a minute, with the last exactly at now.
  for (int64_t k = int64_t(kMaxSamples) - 1; k >= 0; k--) week.push_back(Sample{.T = now - k * 60});

  auto all = resourcePoints(week, now, 168);
  ASSERT_EQ(all.size(), 297u);  // step 34
  EXPECT_EQ(all[0].T, week[0].T);
  EXPECT_EQ(all[1].T, week[34].T);
  EXPECT_EQ(all.back().T, week[296 * 34].T);

  struct Case {
    // 0, 500 and -3 are out of range and fall back to 24 hours. The cut-off is inclusive, so a day
    // holds 1441 samples; every fifth from the first makes 289 points.
    int64_t hours;
    size_t points;
    int64_t first;
  } cases[] = {
      {0, 289, now - 86400},  // 1441 samples at or after the cut-off, step 5
      {500, 289, now - 86400},
      {-3, 289, now - 86400},
      {1, 61, now - 3600},  // 61 samples, step 1
  };
  for (const auto& c : cases) {
    auto p = resourcePoints(week, now, c.hours);
    EXPECT_EQ(p.size(), c.points) << c.hours;
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p[0].T, c.first) << c.hours;
  }
  // With the clock 400 days ahead, the whole history is older than the period.
  EXPECT_TRUE(resourcePoints(week, now + 400 * 86400, 168).empty());
  EXPECT_TRUE(resourcePoints({}, now, 24).empty());
}

TEST(Traffic, RowsForEveryDayEndingToday) {
  std::map<std::string, std::map<std::string, int64_t>> t;
  t["2026-02-23"]["old.example"] = 999;  // one day before the period
  t["2026-02-25"]["example.com"] = 100;
  t["2026-02-25"]["shop.example.com"] = 50;
  t["2026-03-02"]["shop.example.com"] = 300;

  // Seven days ending on 2 March reach back over the end of February to the 24th. Days without
  // traffic keep a row with no sites and a total of 0, so a chart has no gaps.
  TrafficAnswer a = trafficRows(t, "2026-03-02", 7);
  ASSERT_EQ(a.days.size(), 7u);
  const char* days[] = {"2026-02-24", "2026-02-25", "2026-02-26", "2026-02-27",
                        "2026-02-28", "2026-03-01", "2026-03-02"};
  for (size_t i = 0; i < 7; i++) EXPECT_EQ(a.days[i].at("day").as_string(), days[i]);
  EXPECT_TRUE(a.days[0].at("sites").as_object().empty());
  EXPECT_EQ(a.days[0].at("total").as_int64(), 0);
  EXPECT_EQ(a.days[1].at("total").as_int64(), 150);
  EXPECT_EQ(a.days[1].at("sites").at("shop.example.com").as_int64(), 50);
  EXPECT_EQ(a.days[6].at("total").as_int64(), 300);

  // Sites are summed over the period and sorted with the largest first: shop.example.com has 50 +
  // 300 = 350. old.example falls a day outside and is not listed at all.
  ASSERT_EQ(a.sites.size(), 2u);
  EXPECT_EQ(a.sites[0], (std::pair<std::string, int64_t>{"shop.example.com", 350}));
  EXPECT_EQ(a.sites[1], (std::pair<std::string, int64_t>{"example.com", 100}));

  // Anything outside 1 to 400 falls back to 30 days.
  for (int64_t bad : {0, -1, 401}) EXPECT_EQ(trafficRows(t, "2026-03-02", bad).days.size(), 30u);
  EXPECT_EQ(trafficRows(t, "2026-03-02", 400).days.size(), 400u);
  EXPECT_TRUE(trafficRows({}, "2026-03-02", 5).sites.empty());
}

TEST(Dashboard, CPUShareNeedsPlausibleCounters) {
  EXPECT_EQ(cpuShare({100, 1000}, {175, 1100}), 25.0);
  // Where makeSample settles for 0 or 100, cpuShare gives no value, so a caller can tell "unknown"
  // from an idle machine.
  EXPECT_EQ(cpuShare({100, 1000}, {100, 1000}), std::nullopt);  // no time passed
  EXPECT_EQ(cpuShare({100, 1000}, {90, 1100}), std::nullopt);   // idle went back
  EXPECT_EQ(cpuShare({100, 1000}, {300, 1100}), std::nullopt);  // idle grew more than total
}

TEST(Dashboard, MountsOncePerDevice) {
  auto parts = parseMounts(
      "sysfs /sys sysfs rw 0 0\n"
      "/dev/vda1 / ext4 rw,relatime 0 0\n"
      "/dev/vda1 /var/lib/docker ext4 rw 0 0\n"
      "/dev/vdb /mnt/my\\040disk xfs rw 0 0\n"
      "/dev/short\n"
      "tmpfs /run tmpfs rw 0 0\n");
  // Mounts whose source is not under /dev are skipped, as is the line with too few fields. The
  // first mount of a device wins, which keeps / for /dev/vda1, and the kernel's \040 is turned
  // back into a space.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].dev, "/dev/vda1");
  EXPECT_EQ(parts[0].mount, "/");
  EXPECT_EQ(parts[0].fs, "ext4");
  EXPECT_EQ(parts[1].mount, "/mnt/my disk");
}

TEST_F(DashboardFiles, DirSizeCountsFilesAndLinks) {
  fs::create_directories(at("/site/a/b"));
  std::ofstream(at("/site/one")) << std::string(1000, 'x');
  std::ofstream(at("/site/a/b/two")) << std::string(234, 'y');
  fs::create_symlink("/etc", at("/site/link"));  // counted as a link, not followed
  // The size of a symbolic link is the length of its target text, here 4, so the sum is 1000 + 234
  // + 4 = 1238.
  int64_t linkSize = int64_t(std::string("/etc").size());
  EXPECT_EQ(walkSize(at("/site").string()), 1234 + linkSize);
  EXPECT_EQ(walkSize(at("/missing").string()), 0);
  // Outside demo mode du answers; it counts directories too, so it can only be larger.
  EXPECT_GE(dirSize(at("/site").string()), 1234 + linkSize);
}

TEST(Demo, SyntheticDayAndMonth) {
  clearStats();
  const int64_t now = 1790000000;
  // The clock falls on 21 September 2026 and the day given is 5 October, so the traffic dates can
  // only come from the day argument, and the sample times from now.
  demoStatsAt("example.com", now, "2026-10-05", 42);
  std::scoped_lock lk(statsMu);
  ASSERT_EQ(statsHistory.size(), 1440u);
  EXPECT_EQ(statsHistory.front().T, now - 86400);
  EXPECT_EQ(statsHistory.back().T, now - 60);
  for (const Sample& s : statsHistory) {
    // The hour of the day in UTC. The load climbs with it: the first sample falls in hour 14, so
    // its CPU must lie between 15 and 25.
    int64_t h = s.T % 86400 / 3600;
    ASSERT_GE(s.CPU, 8 + 0.5 * h);
    ASSERT_LE(s.CPU, 18 + 0.5 * h);
    ASSERT_NEAR(s.CPU * 10, std::round(s.CPU * 10), 1e-6);  // one decimal
    ASSERT_GE(s.Mem, 42);
    ASSERT_LE(s.Mem, 47);
    ASSERT_EQ(s.Disk, 37);
    ASSERT_GE(s.RX, 20000);
    ASSERT_LT(s.RX, 70000);
    ASSERT_GE(s.TX, 80000);
    ASSERT_LT(s.TX, 280000);
  }
  ASSERT_EQ(trafficByDay.size(), 30u);
  // ISO dates sort as text in calendar order, so the ends of the map are the oldest and the newest
  // day.
  EXPECT_EQ(trafficByDay.begin()->first, "2026-09-06");
  EXPECT_EQ(trafficByDay.rbegin()->first, "2026-10-05");
  for (const auto& [day, sites] : trafficByDay) {
    ASSERT_EQ(sites.size(), 2u) << day;
    EXPECT_GE(sites.at("example.com"), 200000000);
    EXPECT_LT(sites.at("example.com"), 700000000);
    EXPECT_GE(sites.at("shop.example.com"), 50000000);
    EXPECT_LT(sites.at("shop.example.com"), 250000000);
  }
}
