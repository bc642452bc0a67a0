// A clock the test moves by hand, for tests that need time to pass: Time::now() answers it
// while a TestClock lives, so nothing waits on the wall clock.
#pragma once
#include <atomic>
#include <cstdint>

#include "core/timeutil.h"

namespace zv::testing {

class TestClock {
 public:
  // Starts at `start`; the real time when not given, so what the code under test compares
  // against other clocks (file times, certificates) still makes sense.
  explicit TestClock(Time start = Time::now()) {
    sec_.store(start.sec);
    nsec_.store(start.nsec);
    setClockForTests(+[] { return Time::fromUnix(sec_.load(), nsec_.load()); });
  }
  ~TestClock() { setClockForTests(nullptr); }
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;

  void advance(int64_t seconds) { sec_ += seconds; }
  Time now() const { return Time::fromUnix(sec_.load(), nsec_.load()); }

 private:
  // The seam takes a plain function, so the time it reads lives outside any one clock.
  static inline std::atomic<int64_t> sec_{0};
  static inline std::atomic<int32_t> nsec_{0};
};

}  // namespace zv::testing
