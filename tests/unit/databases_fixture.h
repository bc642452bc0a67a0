// The PHP tests' scratch root and recording runner, with what the database tests read back:
// whole recorded commands (their SQL on standard input and their environment included).
#pragma once
#include "unit/php_fixture.h"

namespace zv::testing {

class DBFixture : public PHPFixture {
 protected:
  std::vector<Recorded> recorded() {
    std::scoped_lock lk(recMu);
    return cmds;
  }
  void clearRecorded() {
    std::scoped_lock lk(recMu);
    cmds.clear();
  }
  static RunResult output(const std::string& out) {
    RunResult r;
    r.out = out;
    return r;
  }
};

}  // namespace zv::testing
