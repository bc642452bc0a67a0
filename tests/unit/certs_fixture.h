// The scratch root for the certificate tests, with a settable clock.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "certs/certs.h"
#include "core/timeutil.h"
#include "sites/apply.h"
#include "support/scratch.h"

namespace zv::testing {

inline Time testNow = Time::fromUnix(1798794000);  // 2027-01-01T09:00:00Z
inline Time testClock() {
  return testNow;
}

class CertsFixture : public ScratchRoot {
 protected:
  CertsFixture() : ScratchRoot("certs") {}

  void SetUp() override {
    ScratchRoot::SetUp();
    testNow = Time::fromUnix(1798794000);
    setClockForTests(testClock);
    // What the program wires at start: a bound certificate rewrites its sites.
    setSiteReapplier([](const Site& s) { return applySite(s, s.PHP); });
  }

  void TearDown() override {
    setClockForTests(nullptr);
    ScratchRoot::TearDown();
  }

  // A self-signed pair made at `at` for `names`, valid `days`, written to crt/key under the root.
  void makePair(const std::vector<std::string>& names, int days, const std::string& crt,
                const std::string& key, Time at = testNow) {
    Time saved = testNow;
    testNow = at;
    auto pem = selfSigned(names, days);
    testNow = saved;
    ASSERT_TRUE(pem.has_value()) << pem.error().text;
    put(crt, pem->first);
    put(key, pem->second);
  }
};

}  // namespace zv::testing
