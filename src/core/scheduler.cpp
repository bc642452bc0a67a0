#include "core/scheduler.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "core/files.h"
#include "core/globals.h"
#include "core/locks.h"
#include "core/log.h"
#include "core/state.h"
#include "core/task.h"
#include "core/timeutil.h"

namespace zv {

// Dates live only in memory: a restart within the backup hour starts the backup again.
void schedulerTick(SchedulerHooks& hooks, SchedulerMemory& mem) {
  LocalTm now = localTime(Time::now());
  SchedulerDate today{now.year, now.month, now.day};
  if (!(today == mem.renewed)) {
    if (!demoMode && hooks.renewCerts) hooks.renewCerts();
    mem.renewed = today;
  }
  bool daily;
  int64_t hour;
  {
    std::lock_guard l(stateMu);
    daily = state.Settings.BackupDaily;
    hour = state.Settings.BackupHour;
  }
  if (daily && now.hour == hour && !(today == mem.backedUp) && !demoMode) {
    if (hooks.autoBackups) spawnTask("автоматическая копия", hooks.autoBackups);
    mem.backedUp = today;
  }
  // Pool sockets live here, on a volatile file system.
  if (!fileExists("/run/zenivolta-php")) {
    if (auto st = mkdirAll("/run/zenivolta-php", 0755); !st) logf("scheduler: {}", st.error().text);
  }
}

void schedulerLoop(SchedulerHooks hooks) {
  std::this_thread::sleep_for(std::chrono::seconds(20));
  SchedulerMemory mem;
  for (;;) {
    runGuarded("планировщик", [&] { schedulerTick(hooks, mem); });
    std::this_thread::sleep_for(std::chrono::minutes(5));
  }
}

}  // namespace zv
