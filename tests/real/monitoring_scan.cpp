// Helper of tests/real/monitoring.sh: one traffic scan of a site's access log, as the sampling
// task runs it, with the counters kept between runs in <panel-home>/var/stats.json.
//   zv-traffic-scan <panel-home> <root> <domain>
// The site's user is "web"; its access log is read from <root>/var/log/zenivolta/sites/web/.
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
    std::fprintf(stderr, "usage: zv-traffic-scan <panel-home> <root> <domain>\n");
    return 2;
  }
  homeDir = argv[1];
  rootDir = argv[2];
  const std::string home = "/var/www/web", domain = argv[3];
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
  fmt::print("offset {}\n", logOffsets[siteLogPath("web", domain, "access")]);
  for (const auto& [day, sites] : trafficByDay)
    if (auto it = sites.find(domain); it != sites.end()) fmt::print("{} {}\n", day, it->second);
  return 0;
}
