// The web terminal in this process, behind a stand-in for its WebSocket: a real login shell on
// a real pseudo-terminal, ended with its session.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>

#include "api/http.h"
#include "api/sessions.h"
#include "core/globals.h"
#include "core/locks.h"
#include "core/state.h"
#include "support/scratch.h"
#include "system/shell.h"

using namespace zv;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The client's side: messages queued for the terminal, what it wrote, how it closed.
class FakeSocket : public WebSocket {
 public:
  bool read(std::string& data, bool& text) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !in_.empty(); });
    if (closed_) return false;
    data = std::move(in_.front());
    in_.pop_front();
    text = false;
    return true;
  }
  bool write(std::string_view data, bool) override {
    std::scoped_lock lk(mu_);
    if (closed_) return false;
    out_ += data;
    cv_.notify_all();
    return true;
  }
  void close(uint16_t code) override {
    std::scoped_lock lk(mu_);
    if (!closed_) code_ = code;
    closed_ = true;
    cv_.notify_all();
  }
  void type(std::string s) {
    std::scoped_lock lk(mu_);
    in_.push_back(std::move(s));
    cv_.notify_all();
  }
  // The first match of `re` in the output within 10 s; empty when none came.
  std::string await(const std::regex& re) {
    std::unique_lock lk(mu_);
    std::smatch m;
    cv_.wait_for(lk, 10s, [&] { return std::regex_search(out_, m, re); });
    return std::regex_search(out_, m, re) ? m[1].str() : "";
  }
  uint16_t code() {
    std::scoped_lock lk(mu_);
    return code_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> in_;
  std::string out_;
  bool closed_ = false;
  uint16_t code_ = 0;
};

// Running, that is: neither gone nor a zombie nobody reaped yet.
bool alive(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return false;
  auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

class Shell : public zv::testing::ScratchRoot {
 protected:
  Shell() : ScratchRoot("shell") {}
  void SetUp() override {
    ScratchRoot::SetUp();
    static bool registered = (registerShell(), true);
    (void)registered;
    std::scoped_lock lk(sessionsMu);
    sessions.clear();
    sessions["sid-term"] = Session{"admin", "192.0.2.1", Time::now().addHours(8)};
    sessions["sid-other"] = Session{"admin", "192.0.2.2", Time::now().addHours(8)};
  }

  static HttpRequest request(const std::string& sid) {
    HttpRequest r;
    r.method = "GET";
    r.path = "/api/shell";
    r.headers = {{"Cookie", "zenivolta_sid=" + sid}};
    return r;
  }
};

}  // namespace

// Logout, a password change and expiry each end the session's open terminal, and with it the
// shell and a job it left in the background.
TEST_F(Shell, ATerminalEndsWithItsSession) {
  const WebSocketRoute* route = webSocketRoute("/api/shell");
  ASSERT_NE(route, nullptr);
  struct Case {
    const char* name;
    std::function<void()> end;
  } cases[] = {
      {"logout",
       [] {
         HttpRequest r = request("sid-term");
         r.method = "POST";
         HttpResponse w;
         handleLogout(r, w);
       }},
      {"password change", [] { ASSERT_TRUE(changeAdminPassword("новый-пароль-1", "sid-other")); }},
      {"expiry",
       [] {
         {
           std::scoped_lock lk(sessionsMu);
           sessions["sid-term"].Expires = Time::now().addSeconds(-1);
         }
         wakeSessionWaiters();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::scoped_lock lk(sessionsMu);
      sessions["sid-term"] = Session{"admin", "192.0.2.1", Time::now().addHours(8)};
    }
    FakeSocket ws;
    HttpRequest r = request("sid-term");
    auto served = std::async(std::launch::async, [&] { route->serve(r, ws); });
    ws.type("sleep 600 & echo JOB=$! SHELL=$$\r");
    std::string job = ws.await(std::regex("JOB=([0-9]+) "));
    std::string shell = ws.await(std::regex("SHELL=([0-9]+)"));
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(alive(std::stoi(job)));
    c.end();
    bool ended = served.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the terminal outlived its session";
    if (!ended) {
      ws.close(1000);  // as the page would, so that the test ends
      served.wait();
    }
    EXPECT_EQ(ws.code(), 1008);
    EXPECT_FALSE(alive(std::stoi(job)));
    EXPECT_FALSE(alive(std::stoi(shell)));
  }
  std::scoped_lock lk(sessionsMu);
  EXPECT_TRUE(sessions.contains("sid-other"));  // the password change spared the caller
}
