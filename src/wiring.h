// Where the subsystems are connected to the process: their actions, their background tasks,
// and the hooks the scheduler calls. Each subsystem adds its lines to wiring.cpp.
#pragma once
#include <functional>
#include <string>

#include "core/error.h"
#include "core/scheduler.h"

namespace zv {

// The hooks through which lower libraries call higher ones (the server's certificate, a site
// re-applied when its certificate changes). Before anything runs, server or subcommand.
void connectLayers();
void registerAll();  // every register* function; before the server listens
// Changes a killed panel left half done, set right before the server answers (site files).
void recoverInterrupted();
void startBackground();  // statsLoop, autoSSLLoop ... (each in its own thread)
SchedulerHooks schedulerHooks();
void seedDemo();  // demoSeed in demo mode

// Maintenance subcommands.
Status setupServer(const std::string& phpVersion);  // zenivolta setup [8.3|none]
Status repairPMA();                                 // zenivolta repair-pma
void renewCertificates();                           // zenivolta renew

}  // namespace zv
