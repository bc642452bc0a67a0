// The console's view of a demo panel: logged in, action envelopes decoded, jobs waited for, the
// demo root read back. DemoSuite shares one such panel among the tests of a suite.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <string>

#include "support/client.h"
#include "support/eventually.h"

namespace zvtest {

// An action's body: JSON text as written, or a value serialized.
struct Body {
  std::string text;
  Body(const char* s) : text(s) {}
  Body(std::string s) : text(std::move(s)) {}
  Body(const boost::json::object& o) : text(boost::json::serialize(o)) {}
  Body(const boost::json::value& v) : text(boost::json::serialize(v)) {}
};

class DemoPanel {
 public:
  explicit DemoPanel(bool tls = false) : panel_(tls), cookie_(panel_.login()) {}
  bool ready() const { return !cookie_.empty(); }
  Panel& raw() { return panel_; }
  const std::string& cookie() const { return cookie_; }

  // The envelope of one action; a test failure unless it came as 200 with a JSON object.
  boost::json::object call(const std::string& action, const Body& body = "{}") {
    Reply r = panel_.call(action, body.text, cookie_);
    EXPECT_EQ(r.status, 200) << action << ": " << r.body;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(r.body, ec);
    if (ec || !v.is_object()) {
      ADD_FAILURE() << action << ": " << r.status << " " << r.body;
      return {};
    }
    return v.as_object();
  }
  // The data of an action that must succeed.
  boost::json::value data(const std::string& action, const Body& body = "{}") {
    auto o = call(action, body);
    EXPECT_TRUE(o.contains("ok")) << action << " " << body.text << " -> "
                                  << boost::json::serialize(o);
    return o.contains("data") ? o["data"] : boost::json::value();
  }
  // The error text of an action, "" when it succeeded.
  std::string error(const std::string& action, const Body& body) {
    auto o = call(action, body);
    return o.contains("error") && o["error"].is_string() ? std::string(o["error"].as_string()) : "";
  }
  // The job once it is no longer running (a test failure after 20 s).
  boost::json::object waitJob(const std::string& id) {
    boost::json::object job;
    if (eventually([&] {
          auto j = data("jobs.get", boost::json::object{{"id", id}});
          if (!j.is_object() || j.at("status") == "running") return false;
          job = j.as_object();
          return true;
        }))
      return job;
    ADD_FAILURE() << "job " << id << " did not end";
    return {};
  }

  // The demo root, where the panel maps system paths.
  std::string root() const { return panel_.tmp + "/zenivolta-demo-root"; }
  std::string file(const std::string& systemPath) const { return readText(root() + systemPath); }
  // The permission bits of a file under the demo root, -1 when it is missing.
  int mode(const std::string& systemPath) const {
    struct stat st {};
    if (stat((root() + systemPath).c_str(), &st) != 0) return -1;
    return int(st.st_mode & 07777);
  }
  // A GET with the session cookie (downloads).
  Reply get(const std::string& target, std::vector<std::string> headers = {}) {
    headers.push_back("Cookie: " + cookie_);
    return panel_.request("GET", target, "", headers);
  }

 private:
  Panel panel_;
  std::string cookie_;
};

// A suite of tests that share one logged-in demo panel, started before its first test:
// class SitesAPI : public zvtest::DemoSuite<SitesAPI> {...};
template <class Suite>
class DemoSuite : public ::testing::Test {
 protected:
  static inline DemoPanel* demo = nullptr;
  static inline Panel* panel = nullptr;  // the same panel, for raw requests
  static inline std::string cookie;

  static void SetUpTestSuite() {
    demo = new DemoPanel();
    panel = &demo->raw();
    cookie = demo->cookie();
  }
  static void TearDownTestSuite() {
    delete demo;
    demo = nullptr;
    panel = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(demo->ready()) << "the demo panel did not start or refused the login";
  }

  static boost::json::object call(const std::string& action, const Body& body = "{}") {
    return demo->call(action, body);
  }
  static boost::json::value data(const std::string& action, const Body& body = "{}") {
    return demo->data(action, body);
  }
  static std::string error(const std::string& action, const Body& body) {
    return demo->error(action, body);
  }
  static boost::json::object waitJob(const std::string& id) { return demo->waitJob(id); }
  static std::string root() { return demo->root(); }
  static std::string file(const std::string& systemPath) { return demo->file(systemPath); }
  static int mode(const std::string& systemPath) { return demo->mode(systemPath); }
};

}  // namespace zvtest
