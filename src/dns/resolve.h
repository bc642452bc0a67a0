// Asking the system resolver for a domain's name servers.
#pragma once
#include <string>
#include <vector>

#include "core/error.h"

namespace zv {

// The NS host names the resolver answers for the name (as given, possibly with a final dot).
// An error when the lookup fails; a short timeout, so a page never waits long.
Result<std::vector<std::string>> lookupNS(const std::string& name);

}  // namespace zv
