#include "wiring.h"

#include "api/api.h"
#include "api/jobs.h"
#include "demo/demo.h"
#include "php/runtime.h"
// [includes]

namespace zv {

void registerAll() {
  registerCoreActions();
  registerJobs();
  registerPHP();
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
