// system.info, system.service, system.ips and the terminal's WebSocket door, over HTTP against
// the built panel in demo mode. The real shell behind it is driven in the bed.
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <memory>
#include <set>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "support/demo_panel.h"
#include "system/model.h"

namespace json = boost::json;

namespace {

// Checks machine information, service control, address listing and the terminal's WebSocket
// handshake against one demo panel. Plain actions go through call() or error(), while the terminal
// tests send upgrade headers themselves to control the cookie and origin. ops() reads the journal
// file afresh on each call, so a test can compare it before and after a request or look for a new
// entry. upgrade() supplies the WebSocket handshake headers and appends the extras, so a refusal
// can be put down to the session or origin and not to a malformed handshake.
class System : public zvtest::DemoSuite<System> {
 protected:
  static std::string ops() { return zvtest::readText(panel->home() + "/var/ops.jsonl"); }
  static std::string host() { return "127.0.0.1:" + std::to_string(panel->port); }
  static std::vector<std::string> upgrade(std::vector<std::string> extra) {
    std::vector<std::string> h{
        "Upgrade: websocket", "Connection: Upgrade",
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13"};
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  }
};

TEST_F(System, InfoDescribesThisMachine) {
  auto o = call("system.info");
  ASSERT_TRUE(o.contains("data")) << json::serialize(o);
  auto& d = o["data"].as_object();
  utsname u{};
  uname(&u);
  // The kernel's raw machine name goes through the same mapping function before comparison, so the
  // test holds on different architectures.
  EXPECT_EQ(d["arch"].as_string(), zv::archName(u.machine));
  // Has to change together with the panel's version.
  EXPECT_EQ(d["panel"].as_string(), "0.1.7");
  EXPECT_GT(d["cores"].as_int64(), 0);
  EXPECT_GT(d["mem_total"].as_int64(), 0);
  EXPECT_LE(d["mem_used"].as_int64(), d["mem_total"].as_int64());
  EXPECT_EQ(d["load"].as_array().size(), 3u);
  EXPECT_FALSE(d["kernel"].as_string().empty());
  auto& v = d["versions"].as_object();
  for (const char* k : {"nginx", "mariadb", "certbot"}) EXPECT_EQ(v[k].as_string(), "demo") << k;
  // "14.12.2026 13:05:09 UTC"
  std::string t(d["time"].as_string());
  // The length comes first so the indexing stays in range. In the sample the dots are at 2 and 5,
  // the space at 10 and the first colon at 13.
  EXPECT_TRUE(t.size() >= 20 && t[2] == '.' && t[5] == '.' && t[10] == ' ' && t[13] == ':') << t;
  auto& svc = d["services"].as_array();
  ASSERT_GE(svc.size(), 5u);
  // These five have fixed places at the top; PHP services are looked up by name in a set because
  // their position is not part of the check.
  const char* first[] = {"nginx", "mariadb", "pure-ftpd", "cron", "named"};
  for (size_t i = 0; i < 5; i++) EXPECT_EQ(svc[i].at("name").as_string(), first[i]);
  std::set<std::string> names;
  for (auto& s : svc) names.insert(std::string(s.at("name").as_string()));
  EXPECT_TRUE(names.count("php8.3-fpm")) << json::serialize(svc);
  auto sites = call("sites.list");
  EXPECT_EQ(d["sites"].as_int64(), int64_t(sites["data"].as_array().size()));
}

TEST_F(System, ServiceRefusesWhatIsNotManaged) {
  // Names and actions must match as a whole: "--host=x-php8.3-fpm" merely ends like a valid
  // service, and "php-fpm" lacks a version. A known name with an unlisted action, such as enabling
  // nginx, is refused as well.
  for (const char* body :
       {R"({"name":"ssh","action":"restart"})", R"({"name":"nginx","action":"enable"})",
        R"({"name":"nginx","action":"restart; reboot"})",
        R"({"name":"php-fpm","action":"restart"})",
        R"({"name":"--host=x-php8.3-fpm","action":"restart"})",
        R"({"name":"lsws","action":"restart"})", R"({"name":"","action":""})", R"({})"})
    EXPECT_EQ(error("system.service", body), "Недопустимое действие") << body;
  EXPECT_NE(error("system.service", "{not json"), "");
  // Actions without a payload answer with "ok" instead of "data".
  auto o = call("system.service", R"({"name":"nginx","action":"restart"})");
  EXPECT_TRUE(o.contains("ok")) << json::serialize(o);
  o = call("system.service", R"({"name":"php8.3-fpm","action":"reload"})");
  EXPECT_TRUE(o.contains("ok")) << json::serialize(o);
  EXPECT_NE(ops().find("Служба: управление"), std::string::npos);
}

TEST_F(System, IPsLeaveLoopbackOut) {
  auto o = call("system.ips");
  // contains() has to come first, because operator[] on a Boost.JSON object inserts a null for a
  // missing key.
  ASSERT_TRUE(o.contains("data") && o["data"].is_array()) << json::serialize(o);
  for (auto& row : o["data"].as_array()) {
    auto& r = row.as_object();
    std::string ip(r.at("ip").as_string());
    EXPECT_NE(ip, "127.0.0.1");
    EXPECT_NE(ip, "::1");
    EXPECT_TRUE(r.at("version") == "IPv4" || r.at("version") == "IPv6");
    EXPECT_TRUE(r.contains("prefix") && r.contains("iface") && r.contains("scope") &&
                r.contains("up") && r.contains("sites"));
  }
}

TEST_F(System, ShellWithoutSessionIs401) {
  auto r = panel->request("GET", "/api/shell", "", upgrade({}));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "auth\n");
  // An unknown session id gets the same status as no cookie at all.
  r = panel->request("GET", "/api/shell", "", upgrade({"Cookie: zenivolta_sid=forged"}));
  EXPECT_EQ(r.status, 401);
}

TEST_F(System, ShellFromAnotherSiteIsRefusedUnjournaled) {
  std::string before = ops();
  // The session cookie is valid here, so the 403 comes from the origin alone. The last entry
  // begins with the panel's true origin and fails only if the whole value is compared; the second
  // differs just in its port.
  for (const std::string& origin : std::vector<std::string>{
           "https://evil.example", "http://127.0.0.1:1", "null",
           "http://127.0.0.1:" + std::to_string(panel->port) + ".evil.example"}) {
    auto r = panel->request("GET", "/api/shell", "",
                            upgrade({"Cookie: " + cookie, "Origin: " + origin}));
    EXPECT_EQ(r.status, 403) << origin;
  }
  EXPECT_EQ(ops(), before);
}

// In demo mode the terminal says why there is none, closes, and the visit is journaled.
TEST_F(System, ShellInDemoModeSendsTheNoticeAndCloses) {
  // Written by hand because the socket must stay open after the handshake to read the frames. The
  // origin repeats the Host value, which is what lets it through.
  std::string req = "GET /api/shell HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: http://" + host() +
                    "\r\nCookie: " + cookie + "\r\n";
  for (const auto& h : upgrade({})) req += h + "\r\n";
  int fd = panel->hold(req + "\r\n");
  ASSERT_GE(fd, 0);
  // Limits each recv to ten seconds; on timeout it returns -1 and the loop ends instead of
  // hanging.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string in;
  char buf[4096];
  const std::string closeFrame("\x88\x02\x03\xe8", 4);  // close, status 1000
  // Reads may split or join frames, so bytes are gathered until the close frame shows up, the peer
  // closes or recv fails.
  for (ssize_t n;
       in.find(closeFrame) == std::string::npos && (n = recv(fd, buf, sizeof buf, 0)) > 0;)
    in.append(buf, size_t(n));
  close(fd);
  ASSERT_TRUE(in.starts_with("HTTP/1.1 101")) << in;
  std::string frames = in.substr(in.find("\r\n\r\n") + 4);
  const std::string notice = "\r\nДемо-режим: терминал доступен только на сервере.\r\n";
  // Two header bytes, the notice and a four-byte close frame; anything shorter would break the
  // indexing below.
  ASSERT_GE(frames.size(), 2 + notice.size() + 4);
  EXPECT_EQ(uint8_t(frames[0]), 0x81);  // one final text frame
  // The notice is 92 bytes in UTF-8, under the 126 at which a longer length field begins. Server
  // frames are unmasked, so the byte equals the length.
  EXPECT_EQ(uint8_t(frames[1]), notice.size());
  EXPECT_EQ(frames.substr(2, notice.size()), notice);
  // This name hides the close() function from here on, so the descriptor has to be closed earlier.
  std::string close = frames.substr(2 + notice.size(), 4);
  EXPECT_EQ(close, closeFrame);
  EXPECT_NE(ops().find("\"Shell-клиент: вход\""), std::string::npos) << ops();
}

}  // namespace
