#include "wiring.h"

#include "api/api.h"
#include "api/jobs.h"
#include "demo/demo.h"
#include "sites/render.h"
#include "sites/sites.h"
#include "php/runtime.h"
// [includes]

namespace zv {

void registerAll() {
  registerCoreActions();
  registerJobs();
  loadTemplates();
  registerSites();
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
