// The DNS part of saving a site: its names get address records in the zones that cover them,
// or a zone of their own when the form asks for one. A site never fails because of DNS.
#include "dns/handoff.h"

#include <algorithm>

#include "core/globals.h"
#include "core/log.h"
#include "core/names.h"
#include "core/state.h"
#include "dns/apply.h"

namespace zv {

void dnsForSite(const std::string& domain, const std::vector<std::string>& aliases,
                bool createZone) {
  if (!bindInstalled()) return;
  const std::string ip = serverDefaultIP();
  if (ip.empty()) return;

  const bool haveZone = std::any_of(state.DNSZones.begin(), state.DNSZones.end(),
                                    [&](const DNSZone& z) { return z.Name == domain; });
  if (createZone && !haveZone) {
    auto z = newZone(domain, ip, state.Settings.DNSNameservers, state.Settings.DNSMail);
    if (!z) {
      logf("dns: зона {}: {}", domain, z.error().text);
      return;
    }
    state.DNSZones.push_back(std::move(*z));
    // A zone BIND refused is not kept: the state never names a zone that is not on disk.
    if (auto st = applyZone(state.DNSZones.back()); !st) {
      logf("dns: зона {}: {}", domain, st.error().text);
      state.DNSZones.pop_back();
    }
    return;
  }

  std::vector<std::string> hosts{domain};
  hosts.insert(hosts.end(), aliases.begin(), aliases.end());
  for (auto& zone : state.DNSZones) {
    const size_t before = zone.Records.size();
    for (const auto& host : hosts) {
      std::string rel;
      if (host == zone.Name)
        rel = "@";
      else if (host.size() > zone.Name.size() + 1 && host.ends_with("." + zone.Name))
        rel = host.substr(0, host.size() - zone.Name.size() - 1);
      else
        continue;
      bool named = std::any_of(zone.Records.begin(), zone.Records.end(), [&](const DNSRecord& r) {
        return r.Name == rel &&
               (r.Type == DNSType::A || r.Type == DNSType::AAAA || r.Type == DNSType::CNAME);
      });
      if (named) continue;
      DNSRecord r;
      r.ID = randToken(5);
      r.Name = rel;
      r.Type = DNSType::A;
      r.Value = ip;
      zone.Records.push_back(std::move(r));
    }
    if (zone.Records.size() == before) continue;
    if (auto st = applyZone(zone); !st) {
      logf("dns: зона {}: {}", zone.Name, st.error().text);
      zone.Records.resize(before);  // the new records were appended
    }
  }
}

}  // namespace zv
