#include "wiring.h"

#include "api/api.h"
#include "api/jobs.h"
#include "demo/demo.h"
#include "sites/render.h"
#include "sites/sites.h"
#include "php/runtime.h"
#include <thread>

#include "certs/autossl.h"
#include "certs/certs.h"
#include <thread>

#include "monitoring/monitoring.h"
#include "databases/databases.h"
#include "backups/backups.h"
#include "files/files.h"
#include "ftpcron/ftpcron.h"
#include "databases/pma.h"
#include "dns/dns.h"
// [includes]

namespace zv {

void registerAll() {
  registerCoreActions();
  registerJobs();
  loadTemplates();
  registerSites();
  registerPHP();
  registerSSL();
  registerMonitoring();
  registerDatabases();
  registerBackups();
  registerFiles();
  registerFTP();
  registerCron();
  registerDNS();
  // [register]
}

void startBackground() {
  std::thread(autoSSLLoop).detach();
  std::thread(statsLoop).detach();
  // [background]
}

SchedulerHooks schedulerHooks() {
  SchedulerHooks h;
  h.renewCerts = renewCerts;
  h.autoBackups = autoBackups;
  // [scheduler]
  return h;
}

void seedDemo() {
  demoSeed();
  // [demo]
}

Subcommands subcommands() {
  Subcommands s;
  s.installPMA = installPMA;
  // [subcommands]
  return s;
}

}  // namespace zv
