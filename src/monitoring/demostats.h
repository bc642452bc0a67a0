// Synthetic statistics for demo mode: a day of plausible samples and a month of traffic.
#pragma once
#include <cstdint>
#include <string>

namespace zv {

// Replaces the history with 1440 samples, one a minute up to a minute ago, and fills the last
// 30 days of traffic for `domain` and "shop." + domain. Takes statsMu.
void demoStats(const std::string& domain);
// The same with a given clock and seed (tests).
void demoStatsAt(const std::string& domain, int64_t now, const std::string& today, uint64_t seed);

}  // namespace zv
