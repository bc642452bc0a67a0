// The panel's own address: its URL and the port-80 block that serves the panel domain.
#pragma once
#include <string>

#include "core/apply.h"
#include "core/error.h"
#include "core/paths.h"

namespace zv {

// "https://host:port" with the port of listenAddr (3333 when it has none); IPv6 in brackets.
std::string panelURL(const std::string& host);
// The address block's text for a domain.
std::string panelAddressBlock(const std::string& domain);
// Installs the block (or removes it when a site already serves the domain), tests and reloads
// nginx; the change puts back what was there. Takes stateMu itself; its undo wants it held.
Result<AppliedChange> panelChallenge(const std::string& domain);
// "zenivolta-a-b-c" / "panel-a-b-c" for "a.b.c".
std::string panelCertName(const std::string& prefix, const std::string& domain);

}  // namespace zv
