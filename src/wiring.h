// Where the subsystems are connected to the process: their actions, their background tasks,
// and the hooks the scheduler calls. Each subsystem adds its lines to wiring.cpp.
#pragma once
#include "core/scheduler.h"

namespace zv {

void registerAll();          // every register* function; before the server listens
void startBackground();      // statsLoop, autoSSLLoop ... (each in its own thread)
SchedulerHooks schedulerHooks();
void seedDemo();             // demoSeed in demo mode

}  // namespace zv
