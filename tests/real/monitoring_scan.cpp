// Helper of tests/real/monitoring.sh: one traffic scan of a site's access log, as the sampling
// task runs it, with the counters kept between runs in <panel-home>/var/stats.json.
//   zv-traffic-scan <panel-home> <user-home> <domain>
// Prints "offset N" and then "YYYY-MM-DD bytes" for each day counted for the domain.
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/core.h>

#include "core/globals.h"
#include "core/locks.h"
#include "core/state.h"
#include "monitoring/stats.h"
#include "monitoring/traffic.h"

using namespace zv;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: zv-traffic-scan <panel-home> <user-home> <domain>\n");
    return 2;
  }
  homeDir = argv[1];
  const std::string home = argv[2], domain = argv[3];
  std::filesystem::create_directories(homeDir + "/var");
  {
    std::scoped_lock lk(stateMu);
    state.Users = {SiteUser{.Name = "web", .Home = home}};
    state.Sites = {Site{.Domain = domain, .User = "web"}};
  }
  loadStats();
  scanTraffic();
  saveStats();
  std::scoped_lock lk(statsMu);
  fmt::print("offset {}\n", logOffsets[siteLogPath(home, domain, "access")]);
  for (const auto& [day, sites] : trafficByDay)
    if (auto it = sites.find(domain); it != sites.end()) fmt::print("{} {}\n", day, it->second);
  return 0;
}
