// Apache and OpenLiteSpeed behind nginx are not built yet. A site that asks for them is
// refused: nginx would proxy it to a port where nothing listens. Sites without them pass.
#include "sites/backends.h"

namespace zv {

namespace {
constexpr const char* kNoApache =
    "Apache за nginx пока не поддерживается панелью. Выберите вариант «только nginx»";
constexpr const char* kNoOLS =
    "OpenLiteSpeed пока не поддерживается панелью. Выберите вариант «только nginx»";
}  // namespace

bool apacheInstalled() {
  return false;
}
Status ensureApache() {
  return std::unexpected(userError(kNoApache));
}
Status applyApache(const Site& site, const SiteUser&) {
  if (site.Backend == "apache") return std::unexpected(userError(kNoApache));
  return {};
}

bool olsManaged() {
  return false;
}
Status ensureOLSJob(Job*) {
  return std::unexpected(userError(kNoOLS));
}
Result<std::function<Status()>> applyOLS(const Site& site) {
  if (site.Backend == "openlitespeed") return std::unexpected(userError(kNoOLS));
  return std::function<Status()>([]() -> Status { return {}; });
}

}  // namespace zv
