// Sample data for demo mode, so that every console page has something to show.
#pragma once

namespace zv {

// The sample domain of the demo data (a reserved example domain).
inline constexpr const char* kDemoDomain = "example.com";

// Fills an empty demo state with sample sites, users, databases and the like, and writes
// the sample site files under the scratch root. Does nothing once the state has a site.
void demoSeed();

}  // namespace zv
