// The end of a chunked body arriving in small pieces, as a slow or hostile client sends it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api/http.h"
#include "api/server.h"
#include "support/loopback.h"

using namespace zv;

namespace {

// Sends the pieces one by one with a pause between them, so the server reads each apart, and
// returns what came back (empty when the connection broke first).
std::string trickle(int port, const std::vector<std::string>& pieces) {
  int fd = zv::testing::connectLoopback(port);
  if (fd < 0) return "connect failed";
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (const auto& p : pieces) {
    (void)::send(fd, p.data(), p.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, size_t(n));
  close(fd);
  return out;
}

}  // namespace

// The parser of Boost 1.81 asserted that a chunk header it re-enters holds five bytes, while a
// last chunk ("0\r\n") followed by one byte holds four: with assertions compiled in, one
// client ended the whole panel.
TEST(Server, TheEndOfAChunkedBodyMayArriveByteByByte) {
  handle("/chunks", [](HttpRequest& r, HttpResponse& w) { w.body = r.readAll(1 << 20); });
  auto port = serveInBackground("127.0.0.1:0", false);
  ASSERT_TRUE(port) << port.error().text;
  const std::string head =
      "POST /chunks HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::string want;  // the answer's body; "" when the request is refused or cut
  } cases[] = {
      {"well formed", {head + "5\r\nhello\r\n0\r\n", "\r", "\n"}, "hello"},
      {"trailer", {head + "0\r\n", "X", "-", "a: 1\r\n\r\n"}, ""},
      {"junk after the last chunk", {head + "0\r\n", "h", "e", "l", "k"}, ""},
  };
  for (const auto& c : cases) {
    std::string got = trickle(*port, c.pieces);
    if (!c.want.empty()) {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << c.name << ": " << got;
      EXPECT_TRUE(got.ends_with("\r\n\r\n" + c.want)) << c.name << ": " << got;
    }
    // Whatever the client sent, the server is still there for the next one.
    std::string after = trickle(*port, {head + "2\r\nok\r\n0\r\n\r\n"});
    EXPECT_TRUE(after.ends_with("\r\n\r\nok")) << c.name << ": " << after;
  }
}
