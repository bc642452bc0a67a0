// A scratch root and home for the PHP tests, with a runner that records every command instead
// of starting it.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/globals.h"
#include "core/locks.h"
#include "core/os.h"
#include "core/run.h"
#include "core/state.h"

namespace zv::testing {

struct Recorded {
  std::string line;  // program and arguments joined by blanks
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string input;  // standard input (SQL for the database tests)
};

class PHPFixture : public ::testing::Test {
 protected:
  std::filesystem::path dir;
  std::mutex recMu;
  std::vector<Recorded> cmds;
  // Decides the outcome of a command; success with empty output by default.
  std::function<RunResult(const Cmd&)> answer;

  void SetUp() override {
    char tmpl[] = "/tmp/zv-php-XXXXXX";
    dir = mkdtemp(tmpl);
    std::filesystem::create_directories(dir / "root");
    std::filesystem::create_directories(dir / "home/etc");
    std::filesystem::create_directories(dir / "home/var");
    rootDir = (dir / "root").string();
    homeDir = (dir / "home").string();
    demoMode = false;
    osInfo = OSInfo{};
    osInfo.Pretty = "Debian GNU/Linux 12 (bookworm)";
    {
      std::scoped_lock lk(stateMu);
      state = State{};
    }
    setRunner([this](const Cmd& c) {
      {
        std::scoped_lock lk(recMu);
        std::string line = c.program;
        for (const auto& a : c.args) line += " " + a;
        cmds.push_back({line, c.args, c.env, c.input});
      }
      if (answer) return answer(c);
      return RunResult{};
    });
  }

  void TearDown() override {
    setRunner(nullptr);
    rootDir = "/";
    std::filesystem::remove_all(dir);
  }

  std::vector<std::string> lines() {
    std::scoped_lock lk(recMu);
    std::vector<std::string> out;
    for (const auto& c : cmds) out.push_back(c.line);
    return out;
  }

  // A version counts as installed when its pool directory and FPM program exist.
  void fakeInstalled(const std::string& poolDir, const std::string& fpmBin) {
    std::filesystem::create_directories(rootDir + poolDir);
    std::filesystem::create_directories(std::filesystem::path(rootDir + fpmBin).parent_path());
    writeFixture(fpmBin, "");
  }

  void writeFixture(const std::string& path, const std::string& text) {
    ASSERT_TRUE(writeFile(path, text, 0644)) << path;
  }

  static RunResult failed(const std::string& program, const std::string& out) {
    RunResult r;
    r.out = out;
    r.status = 100;
    r.err = Error{program + ": exit status 100\n" + out};
    return r;
  }
};

}  // namespace zv::testing
