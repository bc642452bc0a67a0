// Background work that fails is caught and logged; the process goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "core/task.h"

using namespace zv;

TEST(Task, WhateverEscapesIsCaught) {
  EXPECT_TRUE(runGuarded("ok", [] {}));
  EXPECT_FALSE(runGuarded("exception", [] { throw std::runtime_error("сбой"); }));
  EXPECT_FALSE(runGuarded("not an exception", [] { throw 42; }));

  for (int kind = 0; kind < 2; kind++) {
    std::promise<void> started;
    auto ready = started.get_future();
    spawnTask("падающая задача", [&started, kind] {
      started.set_value();
      if (kind == 0) throw std::logic_error("сбой в задаче");
      throw "строка";
    });
    ASSERT_EQ(ready.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  }
  // An escaping exception would have ended the process (std::terminate) by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::promise<int> done;
  spawnTask("следующая задача", [&done] { done.set_value(7); });
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(f.get(), 7);
}

// Tests wait for the background work they caused: wait() returns only once every task of the
// group ended, also one that threw.
TEST(Task, GroupWaitsForEveryTaskHoweverItEnds) {
  TaskGroup group;
  group.wait();  // nothing started: returns at once
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; i++)
    group.spawn("задача группы", [gate, &finished, i] {
      gate.wait();
      finished++;
      if (i == 1) throw std::runtime_error("сбой");
    });
  std::promise<void> waited;
  std::thread waiter([&] {
    group.wait();
    waited.set_value();
  });
  auto w = waited.get_future();
  EXPECT_EQ(w.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(w.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  waiter.join();
  EXPECT_EQ(finished, 3);
}
