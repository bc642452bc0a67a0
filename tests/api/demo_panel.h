// The console's view of a demo panel: logged in, action envelopes decoded.
#pragma once
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "api/client.h"

namespace zvtest {

// Logs in once on construction and sends every action with that cookie: call() expects HTTP 200
// and parses the envelope, while data() and error() each pick one member out of it, giving null or
// an empty string when it is absent.
class DemoPanel {
 public:
  DemoPanel() : cookie_(panel_.login()) {}
  bool ready() const { return !cookie_.empty(); }
  Panel& raw() { return panel_; }
  const std::string& cookie() const { return cookie_; }

  boost::json::object call(const std::string& action, const std::string& body) {
    Reply r = panel_.call(action, body, cookie_);
    EXPECT_EQ(r.status, 200) << action << ": " << r.body;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(r.body, ec);
    if (ec || !v.is_object()) return {};
    return v.as_object();
  }
  boost::json::value data(const std::string& action, const std::string& body) {
    auto o = call(action, body);
    EXPECT_TRUE(o.contains("ok")) << action << " " << body << ": " << boost::json::serialize(o);
    return o.contains("data") ? o["data"] : boost::json::value();
  }
  std::string error(const std::string& action, const std::string& body) {
    auto o = call(action, body);
    return o.contains("error") ? std::string(o["error"].as_string()) : "";
  }

 private:
  // Must stay declared before cookie_: members are initialised in this order, and the constructor
  // fills cookie_ by calling login() on panel_.
  Panel panel_;
  std::string cookie_;
};

}  // namespace zvtest
