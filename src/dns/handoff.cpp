// Site names reach the DNS zones once the panel serves DNS itself; until then a site change
// asks nothing of DNS.
#include "dns/handoff.h"

namespace zv {

void dnsForSite(const std::string&, const std::vector<std::string>&, bool) {}

}  // namespace zv
