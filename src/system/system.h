// Server information and service control, the web terminal, and the setup command.
#pragma once
#include <functional>
#include <string>

#include "core/error.h"

namespace zv {

void registerSystem();  // system.info, system.service, system.ips and the route /api/shell

// zenivolta setup [version|none]: prints one line per step; the collected step errors.
Status runSetup(const std::string& version);
// Opens the panel's ports in ufw or firewalld when one of them is active; never fails.
void setupFirewall();
// At start, on a server set up before: the log rotation and tmpfiles entries that setup
// writes, rewritten when they differ (the site logs' folders moved out of the homes).
void refreshLogRotation();

}  // namespace zv
