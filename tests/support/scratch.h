// A scratch root and home under /tmp with a runner that records every command instead of
// starting it: the base of every unit test that touches files or commands.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/files.h"
#include "core/globals.h"
#include "core/locks.h"
#include "core/os.h"
#include "core/run.h"
#include "core/state.h"

namespace zv::testing {

struct Recorded {
  std::string program;
  std::string line;  // program and arguments joined by blanks
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string input;  // standard input (SQL for the database tests)
  std::chrono::milliseconds limit{};
};

class ScratchRoot : public ::testing::Test {
 protected:
  std::filesystem::path dir;
  std::mutex recMu;
  std::vector<Recorded> recorded;
  // Decides the outcome of a command; success with empty output by default.
  std::function<RunResult(const Cmd&)> answer;

  // Called before SetUp makes the directories; `tag` names the scratch directory.
  explicit ScratchRoot(std::string tag = "unit") : tag_(std::move(tag)) {}

  void SetUp() override {
    std::string tmpl = "/tmp/zv-" + tag_ + "-XXXXXX";
    dir = mkdtemp(tmpl.data());
    std::filesystem::create_directories(dir / "root");
    std::filesystem::create_directories(dir / "home/etc");
    std::filesystem::create_directories(dir / "home/var");
    rootDir = (dir / "root").string();
    homeDir = (dir / "home").string();
    demoMode = false;
    osInfo = OSInfo{};
    {
      std::scoped_lock lk(stateMu);
      state = State{};
    }
    setRunner([this](const Cmd& c) {
      {
        std::scoped_lock lk(recMu);
        std::string line = c.program;
        for (const auto& a : c.args) line += " " + a;
        recorded.push_back({c.program, line, c.args, c.env, c.input, c.limit});
      }
      if (answer) return answer(c);
      return RunResult{};
    });
  }

  void TearDown() override {
    setRunner(nullptr);
    rootDir = "/";
    demoMode = false;
    osInfo = OSInfo{};
    std::filesystem::remove_all(dir);
  }

  // Every command so far, as lines.
  std::vector<std::string> lines() {
    std::scoped_lock lk(recMu);
    std::vector<std::string> out;
    for (const auto& c : recorded) out.push_back(c.line);
    return out;
  }
  // Every command so far, whole (arguments, environment and standard input).
  std::vector<Recorded> commands() {
    std::scoped_lock lk(recMu);
    return recorded;
  }
  void forget() {
    std::scoped_lock lk(recMu);
    recorded.clear();
  }
  // The commands so far, whole, forgetting them.
  std::vector<Recorded> takeCommands() {
    std::scoped_lock lk(recMu);
    return std::exchange(recorded, {});
  }
  // Commands whose program is `program`.
  std::vector<std::string> linesOf(const std::string& program) {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.starts_with(program + " ") || l == program) out.push_back(l);
    return out;
  }
  // The commands so far, forgetting them.
  std::vector<std::string> take() {
    auto out = lines();
    forget();
    return out;
  }

  // The real path of a system path under the scratch root.
  std::filesystem::path at(const std::string& systemPath) const {
    return dir / ("root" + systemPath);
  }
  // Writes a file under the scratch root, bypassing the panel's writer.
  void put(const std::string& systemPath, const std::string& text) {
    std::filesystem::path p = at(systemPath);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  // A failed command as the runner reports it.
  static RunResult failed(const std::string& program, const std::string& out, int status = 1) {
    RunResult r;
    r.out = out;
    r.status = status;
    r.err = Error{program + ": exit status " + std::to_string(status) + "\n" + out};
    return r;
  }

 private:
  std::string tag_;
};

}  // namespace zv::testing
