// The PHP tests' scratch root, with canned command output for the database tests.
#pragma once
#include "unit/php_fixture.h"

namespace zv::testing {

class DBFixture : public PHPFixture {
 protected:
  static RunResult output(const std::string& out) {
    RunResult r;
    r.out = out;
    return r;
  }
};

}  // namespace zv::testing
