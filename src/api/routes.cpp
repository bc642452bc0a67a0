// The panel's own routes; subsystems add theirs with handle() from their register functions.
#include "api/handlers.h"
#include "api/sessions.h"

namespace zv {

void registerAPI() {
  // What a later password change by another process is told apart from.
  watchPasswordStamp();
  handleApart("/api/login", handleLogin);
  handle("/api/logout", handleLogout);
  handle("/api/", dispatch);
  handleQuickTry("/api/", dispatchQuick);
  handle("/", consoleFiles, true);
}

}  // namespace zv
