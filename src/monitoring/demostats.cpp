/*
 * Fills the shared statistics with random but plausible figures for demo mode. demoStats supplies
 * the clock, the date and a seed, and demoStatsAt writes samples and traffic under one hold of
 * statsMu, so readers that take the lock never see them half filled.
 */
#include "monitoring/demostats.h"

#include <random>

#include "core/locks.h"
#include "core/timeutil.h"
#include "monitoring/stats.h"
#include "monitoring/traffic.h"

namespace zv {

void demoStatsAt(const std::string& domain, int64_t now, const std::string& today, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::scoped_lock lk(statsMu);
  statsHistory.clear();
  statsHistory.reserve(1440);
  // Counts down so that the oldest sample goes in first, the order statsHistory keeps.
  for (int n = 1440; n >= 1; n--) {
    Sample s;
    s.T = now - int64_t(n) * 60;
    // The second modulo keeps the hour within 0..23 even for a negative T.
    double h = double(((s.T % 86400) + 86400) % 86400 / 3600);
    double r1 = unit(rng), r2 = unit(rng), r3 = unit(rng), r4 = unit(rng), r5 = unit(rng);
    s.CPU = round1(8 + 10 * r1 + 0.5 * h);
    s.Mem = round1(42 + 5 * r2);
    s.Load = round1(0.3 + r3);
    s.Disk = 37;
    s.RX = 20000 + 50000 * r4;
    s.TX = 80000 + 200000 * r5;
    statsHistory.push_back(s);
  }
  std::uniform_int_distribution<int64_t> main(0, 500000000 - 1), shop(0, 200000000 - 1);
  for (int back = 0; back < 30; back++) {
    auto& day = trafficByDay[dayBefore(today, back)];
    day[domain] = 200000000 + main(rng);
    day["shop." + domain] = 50000000 + shop(rng);
  }
}

void demoStats(const std::string& domain) {
  demoStatsAt(domain, Time::now().sec, localToday(), std::random_device{}());
}

}  // namespace zv
