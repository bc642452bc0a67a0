// The hand-offs from site configuration to the web servers that may run behind nginx.
// Until those back ends are built a site that asks for one is refused with a clear message.
#pragma once
#include <functional>
#include <string>

#include "core/error.h"
#include "core/state.h"

namespace zv {

struct Job;

bool apacheInstalled();
Status ensureApache();
Status applyApache(const Site& site, const SiteUser& owner);

bool olsManaged();
Status ensureOLSJob(Job* job);
// The restore function is always present; it undoes what the call changed.
Result<std::function<Status()>> applyOLS(const Site& site);

}  // namespace zv
