// Every process-wide lock, and the one order in which they may be nested:
//   webMu   -> stateMu -> jobsMu
//   pkgMu   -> stateMu
//   cronMu  -> stateMu
//   sessionsMu -> journalMu
// certbotMu is a leaf: it is held only around one certbot run and nothing is taken under it.
// No code takes a lock on the left while holding one on its right.
#pragma once
#include <mutex>

namespace zv {

extern std::mutex stateMu;     // State and state.json
extern std::mutex sessionsMu;  // sessions
extern std::mutex failsMu;     // loginFails
extern std::mutex journalMu;   // appends to ops.jsonl / visits.jsonl
extern std::mutex jobsMu;      // jobTable and every Job
extern std::mutex pkgMu;       // package-manager runs of installers
extern std::mutex webMu;       // site jobs and the panel-address job
extern std::mutex ipCacheMu;   // public-address cache
extern std::mutex ownerCacheMu;
extern std::mutex statsMu;
extern std::mutex certbotMu;  // certbot runs (it refuses to run twice at once)
// Serialises cron changes, so a crontab is installed without holding stateMu and no other
// change of the job list can slip in between reading the list and recording the change.
extern std::mutex cronMu;

}  // namespace zv
