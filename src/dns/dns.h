// The DNS subsystem's entry for the action table.
#pragma once

namespace zv {

void registerDNS();

}  // namespace zv
