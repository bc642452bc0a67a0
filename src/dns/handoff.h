// What site changes ask of the DNS server.
#pragma once
#include <string>
#include <vector>

namespace zv {

// Adds the site's names to the zones the panel serves and, when asked, creates a zone for the
// domain. Its outcome never affects the site. Caller holds stateMu.
void dnsForSite(const std::string& domain, const std::vector<std::string>& aliases,
                bool createZone);

}  // namespace zv
