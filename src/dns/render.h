// Text that BIND reads, made from zones and records: zone files, the zone list, the options
// file and the edits of the RHEL main configuration. Values in, text out.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/os.h"
#include "core/state.h"

namespace zv {

// Where BIND keeps what the panel writes, by distribution family.
struct BindLayout {
  std::string zoneDir;    // zone files, <dir>/<zone>.db
  std::string zonesConf;  // the zone list
  std::string includer;   // the file that includes the zone list
  std::string options;    // the options file written whole; empty on RHEL
  std::vector<std::string> packages;
  std::string owner;  // owner of zone files
};
BindLayout bindLayout(OSFamily family);
inline std::string zonePath(const BindLayout& l, std::string_view zone) {
  return l.zoneDir + "/" + std::string(zone) + ".db";
}

// The zone file text.
std::string renderZone(const DNSZone& zone);
// The zone list: one master block per zone, in ascending byte order of the name.
std::string renderZonesConf(const std::vector<DNSZone>& zones, std::string_view zoneDir);
// The Debian options file.
extern const std::string kBindOptions;
// "/etc/named.conf" opened to queries on every address, recursion kept local, the zone list
// included. Applying it to its own result changes nothing.
std::string editNamedConf(std::string text, std::string_view zonesConf);
// Appends the include of the zone list unless the text names it already.
std::string withInclude(std::string text, std::string_view zonesConf);

}  // namespace zv
