/*
 * Tests the functions that turn kernel text into CPU, memory, network, load and disk figures. The
 * Readers tests feed fixed text, either straight to a parse function or through a fixture path,
 * and expect exact numbers, with zeros for what is missing or unreadable. The ReadersLive tests
 * read the running machine instead and compare with sysinfo, sysfs, df and getloadavg, using a
 * tolerance where a value can move between two readings.
 */
#include <sys/sysinfo.h>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/run.h"
#include "monitoring/readers.h"

using namespace zv;

namespace {

std::string fixture(const std::string& name) {
  // Built from this source file's own path, so the fixtures are read from the source tree, which
  // has to be there when the tests run.
  return (std::filesystem::path(__FILE__).parent_path() / "fixtures/monitoring" / name).string();
}

}  // namespace

TEST(Readers, CPUCountsOnlyTheFirstEightCounters) {
  // The fixture's cpu line has guest and guest_nice (100 and 200), which the kernel already
  // includes in user and nice: adding them would count that time twice.
  CPUTimes t = cpuTimes(fixture("proc-stat"));
  EXPECT_EQ(t.total, 4705u + 356 + 584 + 3699176 + 23060 + 0 + 277 + 0);
  EXPECT_EQ(t.idle, 3699176u + 23060);
}

TEST(Readers, CPULineVariants) {
  struct Case {
    const char* text;
    // Idle is the sum of the fourth and fifth counters, idle and iowait: "1 2 3 4 5 6 7" gives 4 +
    // 5 = 9 out of 28.
    uint64_t idle, total;
  } cases[] = {
      {"cpu  1 2 3 4 5 6 7\n", 4 + 5, 28},  // older kernels: seven counters
      {"cpu  10 x 10 70 10\n", 80, 100},    // an unreadable counter counts as 0
      {"cpu 5\n", 0, 5},
      {"cpu\n", 0, 0},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    CPUTimes t = parseCPUTimes(c.text);
    EXPECT_EQ(t.idle, c.idle) << c.text;
    EXPECT_EQ(t.total, c.total) << c.text;
  }
  EXPECT_EQ(cpuTimes("/nonexistent/stat").total, 0u);
}

TEST(Readers, MemInfoWithoutMemAvailableShowsEverythingUsed) {
  MemInfo m = memInfo(fixture("meminfo-no-available"));
  EXPECT_EQ(m.total, 2048000ull * 1024);
  EXPECT_EQ(m.available, 0u);
  // Keys must match whole: were MemTotalX taken for MemTotal, the total would be 7 kB instead of
  // 1000 * 1024 bytes.
  MemInfo odd = parseMemInfo("MemTotal: 1000 kB\nMemAvailable:\nMemTotalX: 7 kB\nnocolon 5\n");
  EXPECT_EQ(odd.total, 1024000u);
  EXPECT_EQ(odd.available, 0u);
  EXPECT_EQ(memInfo("/nonexistent").total, 0u);
}

TEST(Readers, NetBytesSkipsLoopbackAndShortLines) {
  NetBytes b = netBytes(fixture("net-dev"));
  EXPECT_EQ(b.received, 341733311u + 1000);
  EXPECT_EQ(b.sent, 537428u + 2000);
  EXPECT_EQ(parseNetBytes("only one header line\n").received, 0u);
}

TEST(Readers, LoadAverage) {
  auto l = loadAvg(fixture("loadavg"));
  EXPECT_DOUBLE_EQ(l[0], 0.52);
  EXPECT_DOUBLE_EQ(l[1], 1.07);
  EXPECT_DOUBLE_EQ(l[2], 2.50);
  auto partial = parseLoadAvg("0.5 x");
  EXPECT_DOUBLE_EQ(partial[0], 0.5);
  EXPECT_DOUBLE_EQ(partial[1], 0);
  EXPECT_DOUBLE_EQ(partial[2], 0);
}

TEST(Readers, RoundToOneDecimalHalvesUp) {
  // 12.25, 0.75 and 1.125 are exact in binary, so the halves are real ones: 12.25 becomes 122.5
  // tenths and goes up to 12.3, where rounding half to even would give 12.2.
  struct Case {
    double in, out;
  } cases[] = {{0, 0},       {12.34, 12.3}, {12.25, 12.3}, {0.75, 0.8},
               {1.125, 1.1}, {99.96, 100},  {0.04, 0}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(round1(c.in), c.out) << c.in;
}

// The live files of this machine, checked against other sources of the same numbers.
TEST(ReadersLive, MemoryMatchesSysinfo) {
  struct sysinfo si {};
  ASSERT_EQ(sysinfo(&si), 0);
  MemInfo m = memInfo();
  // Compared in whole 4096-byte units, which ignores a smaller difference; totalram counts in
  // mem_unit, not bytes.
  EXPECT_EQ(m.total / 4096, uint64_t(si.totalram) * si.mem_unit / 4096);
  EXPECT_GT(m.available, 0u);
  EXPECT_LE(m.available, m.total);
}

TEST(ReadersLive, CPUCountersGrow) {
  CPUTimes a = cpuTimes();
  // volatile keeps the compiler from dropping the loop, which has to burn enough CPU time for the
  // tick counters to move.
  volatile double x = 0;
  for (int i = 0; i < 20000000; i++) x = x + i;
  CPUTimes b = cpuTimes();
  EXPECT_GT(a.total, 0u);
  EXPECT_LE(a.idle, a.total);
  EXPECT_GT(b.total, a.total);
}

TEST(ReadersLive, NetworkMatchesSysfsCounters) {
  uint64_t rx = 0, tx = 0;
  for (const auto& e : std::filesystem::directory_iterator("/sys/class/net")) {
    // netBytes leaves loopback out, so the reference sums must too.
    if (e.path().filename() == "lo") continue;
    auto read = [&](const char* name) {
      std::ifstream f(e.path() / "statistics" / name);
      uint64_t v = 0;
      f >> v;
      return v;
    };
    rx += read("rx_bytes");
    tx += read("tx_bytes");
  }
  NetBytes b = netBytes();
  // Traffic keeps flowing between the two readings: allow a little.
  EXPECT_NEAR(double(b.received), double(rx), 1e6);
  EXPECT_NEAR(double(b.sent), double(tx), 1e6);
}

TEST(ReadersLive, DiskMatchesDf) {
  RunResult r = run("df", {"-B1", "--output=size,avail", "/"});
  ASSERT_TRUE(r.ok()) << r.out;
  std::istringstream in(r.out);
  // The two column titles are read first so that the numbers after them land in size and avail.
  std::string h1, h2;
  uint64_t size = 0, avail = 0;
  in >> h1 >> h2 >> size >> avail;
  DiskUsage d = diskUsage("/");
  EXPECT_EQ(d.total, size);
  // Space reserved for the superuser counts as used: used = size - what users may still use.
  EXPECT_NEAR(double(d.used), double(size - avail), 64.0 * 1024 * 1024);
  EXPECT_EQ(diskUsage("/nonexistent/path").total, 0u);
}

TEST(ReadersLive, LoadMatchesGetloadavg) {
  double ref[3];
  ASSERT_EQ(getloadavg(ref, 3), 3);
  auto l = loadAvg();
  for (int i = 0; i < 3; i++) EXPECT_NEAR(l[i], ref[i], 0.5) << i;
}
