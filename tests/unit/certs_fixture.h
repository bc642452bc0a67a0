// A scratch root and home for the certificate tests, a runner that records every command, and a
// settable clock.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "certs/certs.h"
#include "core/files.h"
#include "core/globals.h"
#include "core/locks.h"
#include "core/os.h"
#include "core/run.h"
#include "core/state.h"
#include "core/timeutil.h"

namespace zv::testing {

inline Time testNow = Time::fromUnix(1798794000);  // 2027-01-01T09:00:00Z
inline Time testClock() {
  return testNow;
}

class CertsFixture : public ::testing::Test {
 protected:
  std::filesystem::path dir;
  std::mutex recMu;
  std::vector<std::string> cmds;  // program and arguments joined by blanks
  std::function<RunResult(const Cmd&)> answer;

  void SetUp() override {
    char tmpl[] = "/tmp/zv-certs-XXXXXX";
    dir = mkdtemp(tmpl);
    std::filesystem::create_directories(dir / "root");
    std::filesystem::create_directories(dir / "home/etc");
    std::filesystem::create_directories(dir / "home/var");
    rootDir = (dir / "root").string();
    homeDir = (dir / "home").string();
    demoMode = false;
    osInfo = OSInfo{};
    testNow = Time::fromUnix(1798794000);
    setClockForTests(testClock);
    {
      std::scoped_lock lk(stateMu);
      state = State{};
    }
    setRunner([this](const Cmd& c) {
      {
        std::scoped_lock lk(recMu);
        std::string line = c.program;
        for (const auto& a : c.args) line += " " + a;
        cmds.push_back(line);
      }
      if (answer) return answer(c);
      return RunResult{};
    });
  }

  void TearDown() override {
    setRunner(nullptr);
    setClockForTests(nullptr);
    rootDir = "/";
    std::filesystem::remove_all(dir);
  }

  // Commands whose program is `program`.
  std::vector<std::string> linesOf(const std::string& program) {
    std::scoped_lock lk(recMu);
    std::vector<std::string> out;
    for (const auto& c : cmds)
      if (c.starts_with(program + " ")) out.push_back(c);
    return out;
  }

  // Writes a file under the scratch root.
  void put(const std::string& path, const std::string& text) {
    std::filesystem::path p = rootDir + path;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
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
