// Every process-wide lock, and the one order in which they may be nested (a lock on the left
// may be held while one on its right is taken, never the other way round):
//
//   webMu -> pkgMu -> stateMu -> jobsMu   site jobs install PHP (pkgMu) and record under
//                                         stateMu; a job function may report progress under it
//   cronMu -> stateMu                     a cron change records after its crontab is installed
//   webMu -> certbotMu                    the panel-address job runs certbot
//   sessionsMu -> journalMu               logins write the visit journal
//   failsMu, ipCacheMu, ownerCacheMu, statsMu, certbotMu, the phpMyAdmin link table: leaves,
//   nothing is taken while they are held.
//
// Commands: none may run while stateMu is held (copy under the lock, run, lock again to
// record), except the site configuration tests and reloads of the site and certificate code
// and the mail and zone changes, which hold it across their tests and reloads. certbot never
// runs under stateMu: it can wait minutes for its own lock or the network. webMu, pkgMu and
// cronMu exist to be held across long commands; certbotMu is held around exactly one run.
#pragma once
#include <mutex>

namespace zv {

extern std::mutex stateMu;       // State and state.json
extern std::mutex sessionsMu;    // sessions
extern std::mutex failsMu;       // loginFails
extern std::mutex journalMu;     // appends to ops.jsonl / visits.jsonl
extern std::mutex jobsMu;        // jobTable and every Job
extern std::mutex pkgMu;         // package-manager runs of installers
extern std::mutex webMu;         // site jobs and the panel-address job
extern std::mutex ipCacheMu;     // public-address cache
extern std::mutex ownerCacheMu;  // the file manager's owner-name cache
extern std::mutex statsMu;       // samples and traffic counters
extern std::mutex certbotMu;     // certbot runs (it refuses to run twice at once)
// Serialises cron changes, so a crontab is installed without holding stateMu and no other
// change of the job list can slip in between reading the list and recording the change.
extern std::mutex cronMu;

}  // namespace zv
