// Calling one subsystem's actions in-process, as the administrator would through the API.
#pragma once
#include <set>
#include <string>

#include <boost/json.hpp>

#include "api/api.h"

namespace zv::testing {

// Registers the subsystem (once per test binary) and calls `action` with `body`.
inline Result<boost::json::value> callAction(void (*registerFn)(), const std::string& action,
                                             const std::string& body) {
  static std::set<void (*)()> registered;
  if (registered.insert(registerFn).second) registerFn();
  Req r;
  r.action = action;
  r.body = body;
  r.S.User = "admin";
  return apiTable.at(action).fn(r);
}

}  // namespace zv::testing
