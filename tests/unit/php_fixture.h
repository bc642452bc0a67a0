// The scratch root for the PHP tests: a Debian machine on which versions are made to look
// installed.
#pragma once
#include <filesystem>
#include <string>

#include "support/scratch.h"

namespace zv::testing {

class PHPFixture : public ScratchRoot {
 protected:
  PHPFixture() : ScratchRoot("php") {}

  void SetUp() override {
    ScratchRoot::SetUp();
    osInfo.Pretty = "Debian GNU/Linux 12 (bookworm)";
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

  // apt-get's own failure status, which the messages the tests expect carry.
  static RunResult failed(const std::string& program, const std::string& out) {
    return ScratchRoot::failed(program, out, 100);
  }
};

}  // namespace zv::testing
