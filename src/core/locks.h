// Every process-wide lock, and the one order in which they may be nested (a lock on the left
// may be held while one on its right is taken, never the other way round):
//
//   webMu -> pkgMu -> stateMu -> jobsMu   site jobs install PHP (pkgMu) and record under
//                                         stateMu; a job function may report progress under it
//   cronMu -> stateMu                     a cron change records after its crontab is installed
//   webMu -> certbotMu                    the panel-address job runs certbot
//   sessionsMu -> journalMu               logins write the visit journal
//   stampMu -> stateMu, stampMu -> sessionsMu
//                                         a password changed by another process is taken over
//                                         and the sessions it ends are dropped
//   failJournalMu -> journalMu            the batched lines of failed logins
//   stateMu -> ipEchoURLMu                the IP-echo address is copied while the settings are
//                                         read anyway, so the address lookup never needs stateMu
//   failsMu, ipCacheMu, ownerCacheMu, statsMu, certbotMu, readyMu, runnerMu and the phpMyAdmin
//   link table's own lock (PMALinks): leaves, nothing is taken while they are held.
//
// The locks of one file live there, beside what they guard, and are listed here only:
//   stampMu        api/sessions.cpp      the password stamp last seen
//   failJournalMu  api/sessions.cpp      the per-minute count of failed-login lines
//   ipEchoURLMu    certs/autossl.cpp     the IP-echo address copied from the settings
//   readyMu        databases/servers.cpp how long a new container server is waited for
//   runnerMu       core/run.cpp          the command runner tests swap in (setRunner)
// Locks inside one object (a task group, the worker pool, a WebSocket's writer, the
// phpMyAdmin link table) guard only that object and take nothing else while held.
//
// Commands: none may run while stateMu is held (copy under the lock, run, lock again to
// record), with these exceptions, each because the command's result decides what is recorded
// in the same change:
//   - ensureUser and userFromDomain (id, useradd, chown and the home's folders made as the
//     user) and the undo of a new user (userdel): their callers hold stateMu for the whole
//     creation or edit of a site, so the account and its record appear together;
//   - the site configuration tests and reloads of the site and certificate code (applySite,
//     suspension, deleteSite, which holds stateMu throughout);
//   - the mail and zone changes, which hold it across their configuration tests and reloads.
// certbot never runs under stateMu: it can wait minutes for its own lock or the network. No
// package install runs under stateMu: pkgMu comes before it. webMu, pkgMu and cronMu exist to
// be held across long commands; certbotMu is held around exactly one run.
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
