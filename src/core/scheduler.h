// The daily chores: certificate renewal after each local midnight, the automatic backup at the
// configured hour, and the PHP-FPM socket directory kept present.
#pragma once
#include <functional>

namespace zv {

struct SchedulerHooks {
  std::function<void()> renewCerts;   // run in the scheduler's task, waited for
  std::function<void()> autoBackups;  // started as a task of its own
};
// Never returns.
void schedulerLoop(SchedulerHooks hooks);

// What the loop remembers between ticks (in memory only), and one tick of it; exposed for tests.
struct SchedulerDate {
  int y = 0, m = 0, d = 0;
  bool operator==(const SchedulerDate&) const = default;
};
struct SchedulerMemory {
  SchedulerDate renewed;
  SchedulerDate backedUp;
};
void schedulerTick(SchedulerHooks& hooks, SchedulerMemory& mem);

}  // namespace zv
