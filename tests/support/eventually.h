// Waiting for work that ends on its own (a job, a background task, a server taking in its
// clients): ask again until the answer comes or the limit passes. Never for time to pass: a
// test that needs a later time sets the clock (tests/support/clock.h).
#pragma once
#include <algorithm>
#include <chrono>
#include <thread>

namespace zv::testing {

// True once `holds()` answered true, false when it still did not at `limit`. Asked at least
// once, and once more at the limit, so a slow machine only makes the wait longer, never the
// answer different. The pause between asks grows from 1 ms to 50 ms: quick work is seen
// quickly, slow work is not asked about thousands of times.
template <class Pred>
[[nodiscard]] bool eventually(Pred&& holds,
                              std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::chrono::milliseconds pause(1);
  for (;;) {
    if (holds()) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, until - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace zv::testing

namespace zvtest {
using zv::testing::eventually;
}  // namespace zvtest
