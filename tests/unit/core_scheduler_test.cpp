#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "core/globals.h"
#include "core/scheduler.h"
#include "core/state.h"
#include "support/eventually.h"
#include "support/scratch.h"

using namespace zv;
using zv::testing::eventually;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

Time schedulerNow;
Time clock() {
  return schedulerNow;
}

std::atomic<int> backups{0};

class Scheduler : public zv::testing::ScratchRoot {
 protected:
  Scheduler() : ScratchRoot("sched") {}
  void SetUp() override {
    ScratchRoot::SetUp();
    setenv("TZ", "UTC0", 1);
    tzset();
    setClockForTests(&clock);
    root = dir / "root";
    state.Settings.BackupDaily = true;
    state.Settings.BackupHour = 3;
    backups = 0;
    hooks.renewCerts = [this] { renews++; };
    hooks.autoBackups = [] { backups++; };
  }
  void TearDown() override {
    setClockForTests(nullptr);
    ScratchRoot::TearDown();
  }
  void at(const char* rfc3339) {
    schedulerNow = *parseRFC3339(rfc3339);
    const int before = backups;
    const SchedulerDate was = mem.backedUp;
    schedulerTick(hooks, mem);
    // The backup runs in a task of its own: once the tick has decided on it, wait for it
    // (a fixed pause failed on a loaded machine and let the count leak into the next test).
    if (mem.backedUp == was) return;
    EXPECT_TRUE(eventually([&] { return backups != before; })) << rfc3339;
  }
  fs::path root;
  SchedulerHooks hooks;
  SchedulerMemory mem;
  int renews = 0;
};

}  // namespace

TEST_F(Scheduler, RenewsOncePerDateAndBacksUpOncePerDateInTheHour) {
  at("2026-12-14T03:30:00Z");
  EXPECT_EQ(renews, 1);
  EXPECT_EQ(backups, 1);
  EXPECT_TRUE(fs::is_directory(root / "run/zenivolta-php"));
  at("2026-12-14T03:35:00Z");
  at("2026-12-14T04:00:00Z");
  EXPECT_EQ(renews, 1);
  EXPECT_EQ(backups, 1);
  at("2026-12-15T00:02:00Z");  // first tick after midnight renews, no backup before 03:00
  EXPECT_EQ(renews, 2);
  EXPECT_EQ(backups, 1);
  at("2026-12-15T03:01:00Z");
  EXPECT_EQ(backups, 2);
  // A restart within the hour forgets the date and starts the backup again.
  mem = SchedulerMemory{};
  at("2026-12-15T03:40:00Z");
  EXPECT_EQ(backups, 3);
}

TEST_F(Scheduler, NoBackupWhenOffAndNothingRunInDemoMode) {
  state.Settings.BackupDaily = false;
  at("2026-12-14T03:30:00Z");
  EXPECT_EQ(backups, 0);
  EXPECT_EQ(renews, 1);

  mem = SchedulerMemory{};
  state.Settings.BackupDaily = true;
  demoMode = true;
  at("2026-12-14T03:30:00Z");
  EXPECT_EQ(renews, 1);
  EXPECT_EQ(backups, 0);
  demoMode = false;
  at("2026-12-14T03:45:00Z");  // the demo tick remembered the date for the renewal
  EXPECT_EQ(renews, 1);
  EXPECT_EQ(backups, 1);
}
