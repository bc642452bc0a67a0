// Apache and OpenLiteSpeed behind nginx are not built yet: a site that asks for them is served
// by nginx's proxy configuration alone, and these calls change nothing and succeed.
#include "sites/backends.h"

namespace zv {

bool apacheInstalled() {
  return false;
}
Status ensureApache() {
  return {};
}
Status applyApache(const Site&, const SiteUser&) {
  return {};
}

bool olsManaged() {
  return false;
}
Status ensureOLSJob(Job*) {
  return {};
}
Result<std::function<Status()>> applyOLS(const Site&) {
  return std::function<Status()>([]() -> Status { return {}; });
}

}  // namespace zv
