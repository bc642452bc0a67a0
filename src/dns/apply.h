// The zones of the state on disk and in BIND: zone files, the zone list, BIND's own
// configuration, new zones with their default records. Every function that reads or changes
// zones expects stateMu held by its caller (setupBind takes it itself): zone checks and reloads
// run under the lock so that the state, the files and what BIND serves change together.
#pragma once
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/apply.h"
#include "core/change.h"
#include "core/error.h"
#include "core/state.h"
#include "dns/render.h"

namespace zv {

BindLayout bindLayout();  // of the running system's family
// /usr/sbin/named exists, or demo mode.
bool bindInstalled();

// Installs and configures BIND and starts it. Takes stateMu around the zone list.
Status setupBind();

// Advances the zone's serial, writes its file and the zone list, has BIND check and load them.
// On any refusal both files are back as they were; the caller puts its records back too.
Status applyZone(DNSZone& zone);

// Rewrites the zone list from the state (removing the given files with it), checks it and
// reloads BIND; on a refusal the list and the files are put back.
Status writeZonesConf(std::vector<std::string> removes = {});

// Takes the zone out of the state together with its file and its block of the zone list, and
// saves the state, as one cycle of changeZonesLocked: when BIND refuses the list without it, or
// the state cannot be saved, everything stays as it was.
Status removeZone(const std::string& name);

// The change cycle of every DNS action, with stateMu taken here: the zone list and the files of
// the zones (those in the state and `zone`, which may be new) are kept; `change` edits the
// state and writes through applyZone or removeZone; then the state is saved. A failed change or
// save puts the state back, and the files and what BIND serves with it.
Status changeZones(const std::string& zone, const std::function<Status()>& change);
// The same cycle for a caller that holds stateMu already.
Status changeZonesLocked(const std::string& zone, const std::function<Status()>& change);
// Keeps the zone list and those zone files; the undo puts them back and has BIND load them
// again. For a change that touches zones on the way (a site's address records).
Result<AppliedChange> keepZones(const std::string& zone);

// A new zone with its default records, not yet in the state. Name servers inside the zone get
// address records of their own, so the zone carries its glue.
Result<DNSZone> newZone(const std::string& domain, std::string ip,
                        std::vector<std::string> nameservers, bool withMail);

// What a new record's address is: defaultIP over the server's addresses.
std::string serverDefaultIP();
// Where those addresses come from: serverIPs; tests put a fixed set here.
extern std::function<std::set<std::string>()> serverAddresses;

}  // namespace zv
