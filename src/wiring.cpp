/*
 * Joins the subsystem libraries to the process and keeps no state of its own. connectLayers hands
 * functions of higher libraries down as hooks, so it has to run before code that may call through
 * them; registerAll then makes the actions and routes known. Repair after an interruption,
 * background threads, scheduler callbacks, demo data and the maintenance subcommands are separate
 * entry points that forward to the libraries.
 */
#include "wiring.h"

#include "api/api.h"
#include "api/jobs.h"
#include "api/server.h"
#include "demo/demo.h"
#include "php/php.h"
#include "sites/apply.h"
#include "sites/recover.h"
#include "sites/render.h"
#include "sites/sites.h"
#include "sites/tenant.h"

#include "certs/autossl.h"
#include "certs/certs.h"
#include "core/task.h"

#include "backups/backups.h"
#include "databases/databases.h"
#include "databases/pma.h"
#include "dns/dns.h"
#include "files/files.h"
#include "ftpcron/ftpcron.h"
#include "mail/mail.h"
#include "monitoring/monitoring.h"
#include "system/system.h"
// [includes]

namespace zv {

#ifdef ZV_TEST_ACTIONS
void registerTestActions();
#endif

// Lower libraries call upward only through these hooks, so every library links downward.
void connectLayers() {
  setCertProvider(presentPanelCert);
  // The hook takes just a site, while applySite also wants a PHP value, so the lambda passes the
  // one the site already has.
  setSiteReapplier([](const Site& s) { return applySite(s, s.PHP); });
}

void registerAll() {
  registerCoreActions();
  registerJobs();
  loadTemplates();
  registerSites();
  registerPHP();
  registerCerts();
  registerMonitoring();
  registerDatabases();
  registerBackups();
  registerFiles();
  registerFTPCron();
  registerDNS();
  registerMail();
  registerSystem();
  // [register]
#ifdef ZV_TEST_ACTIONS
  registerTestActions();  // the test build only (tests/support/test_actions.cpp)
#endif
}

void recoverInterrupted() {
  // Runs ahead of the log steps below, in the order written.
  recoverSites();
  refreshLogRotation();
  moveSiteLogs();
  upgradePMAProxyKey();
  // [recover]
}

void startBackground() {
  spawnTask("автоматический SSL", autoSSLLoop);
  spawnTask("сбор статистики", statsLoop);
  spawnTask("остатки резервных копий", sweepBackupWork);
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

Status setupServer(const std::string& phpVersion) {
  return runSetup(phpVersion);
}

Status repairPMA() {
  return installPMA();
}

void renewCertificates() {
  renewCerts();
}

}  // namespace zv
