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

}  // namespace zv
