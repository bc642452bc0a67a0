// Monitoring as the rest of the process sees it: the kernel readers (also used by the system
// page), the sampling task and the registration of the stats.*, logs.* and notices.* actions.
#pragma once
#include "monitoring/readers.h"
#include "monitoring/stats.h"

namespace zv {

void registerMonitoring();  // stats.*, logs.*, notices.*

}  // namespace zv
