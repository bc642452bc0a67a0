// Background installations of PHP versions started from the console.
#pragma once
#include <map>
#include <string>

#include "api/api.h"

namespace zv {

// Version -> "running" or "error"; a successful installation removes its entry. Guarded by
// stateMu; not persisted.
extern std::map<std::string, std::string> phpJobs;

// Marks the version "running" and installs it in a task of its own; the end is reported
// through a notice and the operations journal under the session's user and address.
// Refused while the same version is still being installed.
Status startPHPInstall(const std::string& version, const Session& s);

}  // namespace zv
