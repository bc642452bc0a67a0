// A request body as a handler on a worker reads it: the piece the server reads before the
// handler runs, then the pieces fetched for it, joined without a byte lost, doubled or moved;
// and a body the handler leaves unread, which must never be taken for the next request.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "api/http.h"
#include "api/server.h"
#include "support/loopback.h"

using namespace zv;

namespace {

// Bytes that differ from their neighbours, so a piece read twice or skipped shows.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 7 + i / 251) % 251);
  return s;
}

std::string chunked(const std::string& body, size_t piece) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += piece) {
    std::string part = body.substr(at, piece);
    char size[32];
    snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Sends the whole request, then reads until the server closes (or 20 s pass: "timeout").
std::string exchange(int port, const std::string& request) {
  return zv::testing::exchangeLoopback(port, request, 20000);
}

std::string bodyOf(const std::string& answer) {
  auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "no answer: " + answer : answer.substr(at + 4);
}

}  // namespace

TEST(Server, AHandlerReadsTheWholeBodyAcrossEveryPiece) {
  handle("/echo", [](HttpRequest& r, HttpResponse& w) { w.body = r.readAll(4 << 20); });
  auto port = serveInBackground("127.0.0.1:0", false);
  ASSERT_TRUE(port) << port.error().text;
  // Around the end of the piece read before the handler runs (64 KiB), and well past it.
  for (size_t size :
       {size_t(0), size_t(1), size_t(65535), size_t(65536), size_t(65537), size_t((1 << 20) + 7)}) {
    const std::string body = pattern(size);
    const std::string sized =
        "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
        "Content-Length: " +
        std::to_string(size) + "\r\n\r\n" + body;
    const std::string inChunks =
        "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: "
        "chunked\r\n\r\n" +
        chunked(body, 10000);
    for (const auto& request : {sized, inChunks}) {
      std::string got = bodyOf(exchange(*port, request));
      EXPECT_EQ(got.size(), size);
      EXPECT_TRUE(got == body)
          << size << " bytes, first difference at "
          << std::mismatch(got.begin(), got.end(), body.begin(), body.end()).first - got.begin();
    }
  }
}

// A handler that stops reading below the body's end is answered, and the connection closes: the
// rest is never parsed as a request of its own, whose answer would follow the first.
TEST(Server, ABodyLargerThanTheHandlersLimitEndsTheConnection) {
  handle("/first", [](HttpRequest& r, HttpResponse& w) {
    w.body = std::to_string(r.readAll(100000).size());
  });
  auto port = serveInBackground("127.0.0.1:0", false);
  ASSERT_TRUE(port) << port.error().text;
  // The body's rest is itself a well-formed request: it must not be answered.
  const std::string smuggled = "GET /first HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string body = pattern(300000) + smuggled;
  const std::string request =
      "POST /first HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  const std::string got = exchange(*port, request);
  ASSERT_NE(got, "timeout") << "the connection was kept open over an unread body";
  ASSERT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 200);
  const size_t read = std::stoul(bodyOf(got));
  EXPECT_GT(read, 100000u);
  EXPECT_LT(read, body.size());
  EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << got;
}
