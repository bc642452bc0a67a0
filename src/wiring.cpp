#include "wiring.h"

#include "api/api.h"
#include "api/jobs.h"
#include "demo/demo.h"
// [includes]

namespace zv {

void registerAll() {
  registerCoreActions();
  registerJobs();
  // [register]
}

void startBackground() {
  // [background]
}

SchedulerHooks schedulerHooks() {
  SchedulerHooks h;
  // [scheduler]
  return h;
}

void seedDemo() {
  demoSeed();
  // [demo]
}

}  // namespace zv
