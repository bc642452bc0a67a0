// The waiting and clock helpers other tests lean on: a wait that cannot end must fail its test,
// and a moved clock must be the one the code reads, and only while the test holds it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/timeutil.h"
#include "support/clock.h"
#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;
using zv::testing::eventually;

TEST(Eventually, SeesWorkThatEndsOnAnotherThread) {
  std::atomic<bool> done = false;
  std::thread worker([&] {
    std::this_thread::sleep_for(30ms);
    done = true;
  });
  EXPECT_TRUE(eventually([&] { return done.load(); }));
  worker.join();
}

TEST(Eventually, GivesUpOnWorkThatNeverEnds) {
  int asked = 0;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(eventually(
      [&] {
        ++asked;
        return false;
      },
      100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  EXPECT_GE(asked, 2);  // asked at the start and once more at the limit
}

TEST(Eventually, AsksOnceEvenWithNoTimeLeft) {
  EXPECT_TRUE(eventually([] { return true; }, 0ms));
}

TEST(TestClock, TimeNowFollowsTheClockWhileItLives) {
  const zv::Time start = zv::Time::fromUnix(1765700000, 5);
  {
    zv::testing::TestClock clock(start);
    EXPECT_EQ(zv::Time::now(), start);
    clock.advance(90);
    EXPECT_EQ(zv::Time::now(), start.addSeconds(90));
    EXPECT_EQ(clock.now(), start.addSeconds(90));
  }
  // Back on the real clock: far from the fixed start.
  EXPECT_GT(zv::Time::now().sec, start.sec + 86400);
}

}  // namespace
