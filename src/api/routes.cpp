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
  // Stands in until the phpMyAdmin sign-on proxy registers this route itself.
  handle("/phpmyadmin/", requireAuthPage([](HttpRequest&, HttpResponse& w) {
           httpError(w, 503, "phpMyAdmin не подключён к панели");
         }));
  handle("/", consoleFiles, true);
}

}  // namespace zv
