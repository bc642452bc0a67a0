// The server in this process: certificate swaps without restart, TLS versions, dual stack.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "api/http.h"
#include "api/server.h"
#include "certs/tls.h"
#include "support/eventually.h"
#include "support/loopback.h"

using namespace zv;
using zv::testing::eventually;

namespace {

// Runs the server inside the test process and talks to it over loopback sockets, with OpenSSL as
// the client where TLS matters. A test registers its routes or stores a certificate, starts a
// server on a port the kernel picks, then connects to the returned port through dial or a helper
// built on it. Routes, the certificate provider, the current certificate and the time and rate
// limits are shared by the whole process, so tests use their own paths and put changed limits
// back. Route precedence is checked by calling route directly, without a socket.
int dial(int family, int port) {
  int fd = socket(family, SOCK_STREAM, 0);
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Owns the peer certificate and frees it on destruction. It travels by unique_ptr because a copy
// would free the same certificate twice; a failed handshake leaves peer null, which X509_free
// accepts.
struct Handshake {
  bool ok = false;
  unsigned long reason = 0;  // of the first OpenSSL error when it failed
  X509* peer = nullptr;
  std::string version;
  ~Handshake() { X509_free(peer); }
};

// Minimum and maximum are both set to the one version, so the handshake either uses exactly that
// version or fails.
std::unique_ptr<Handshake> handshake(int port, int version) {
  auto h = std::make_unique<Handshake>();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // Let the client offer old protocols so that the refusal is the server's.
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_cipher_list(ctx, "ALL:@SECLEVEL=0");
  SSL_CTX_set_min_proto_version(ctx, version);
  SSL_CTX_set_max_proto_version(ctx, version);
  SSL* s = SSL_new(ctx);
  int fd = dial(AF_INET, port);
  SSL_set_fd(s, fd);
  // The error queue belongs to the thread and outlives a connection. Clearing it first makes the
  // error peeked at below come from this handshake.
  ERR_clear_error();
  h->ok = SSL_connect(s) == 1;
  if (h->ok) {
    // The get1 call takes a reference of its own, so the certificate stays valid after SSL_free
    // below.
    h->peer = SSL_get1_peer_certificate(s);
    h->version = SSL_get_version(s);
  } else {
    h->reason = ERR_GET_REASON(ERR_peek_error());
  }
  SSL_free(s);
  SSL_CTX_free(ctx);
  // SSL_set_fd does not hand over ownership of the descriptor, so SSL_free leaves it open and it
  // is closed here.
  close(fd);
  return h;
}

// Sends a fresh self-signed certificate through the PEM loader, which yields the shared CertKey
// that currentPanelCert holds.
std::shared_ptr<const CertKey> makeCert(const std::string& name) {
  auto pem = selfSigned({name}, 30);
  EXPECT_TRUE(pem) << pem.error().text;
  auto ck = loadCertKeyPEM(pem->first, pem->second);
  EXPECT_TRUE(ck) << ck.error().text;
  return *ck;
}

std::string get(int family, int port, const std::string& path) {
  int fd = dial(family, port);
  if (fd < 0) return "connect failed";
  // Connection: close makes the server end the connection after its answer, which is what stops
  // the receive loop below; without it the loop would wait on an idle connection.
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, size_t(n));
  close(fd);
  // Drops the status line and headers: the 4 skips the blank-line marker itself, leaving only the
  // body.
  return out.substr(out.find("\r\n\r\n") + 4);
}

}  // namespace

TEST(Server, NextHandshakePresentsASwappedCertificate) {
  auto first = makeCert("one.example");
  auto second = makeCert("two.example");
  setCertProvider(presentPanelCert);
  currentPanelCert.store(first);
  auto port = serveInBackground("127.0.0.1:0", true);
  ASSERT_TRUE(port) << port.error().text;

  for (int v : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    auto h = handshake(*port, v);
    ASSERT_TRUE(h->ok) << v;
    EXPECT_EQ(X509_cmp(h->peer, first->leaf), 0);
  }
  // The server keeps running on the same port; only the shared pointer changes, and the next
  // handshake must already present the new certificate.
  currentPanelCert.store(second);
  auto h = handshake(*port, TLS1_3_VERSION);
  ASSERT_TRUE(h->ok);
  EXPECT_EQ(X509_cmp(h->peer, second->leaf), 0);

  auto old = handshake(*port, TLS1_1_VERSION);
  EXPECT_FALSE(old->ok);
  // This reason stands for an alert received from the peer, so it shows that the server refused
  // TLS 1.1 and not that the client gave up by itself.
  EXPECT_EQ(old->reason, static_cast<unsigned long>(SSL_R_TLSV1_ALERT_PROTOCOL_VERSION));
}

TEST(Server, PortWithoutHostTakesIPv4AndIPv6) {
  handle("/whoami", [](HttpRequest& r, HttpResponse& w) { w.body = r.remoteAddr; });
  auto port = serveInBackground(":0", false);
  ASSERT_TRUE(port) << port.error().text;
  EXPECT_EQ(get(AF_INET, *port, "/whoami"), "127.0.0.1");
  EXPECT_EQ(get(AF_INET6, *port, "/whoami"), "::1");
}

TEST(Server, LongestPrefixWins) {
  handle("/p/", [](HttpRequest&, HttpResponse& w) { w.body = "prefix"; });
  handle("/p/exact", [](HttpRequest&, HttpResponse& w) { w.body = "exact"; });
  handle(
      "/p/deeper/", [](HttpRequest&, HttpResponse& w) { w.body = "deeper"; }, true);
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/p/", "prefix"},           {"/p/exact", "exact"},
      {"/p/exact/more", "prefix"}, {"/p/deeper/x?q=1", "deeper"},
      {"/p/deeper", "prefix"},     {"/p", ""},
  };
  for (const auto& c : cases) {
    bool quick = false;
    // The query is cut off before the lookup, so /p/deeper/x?q=1 is routed as /p/deeper/x. A path
    // with no route gives null and leaves the body empty, which is what the /p row expects.
    const Handler* h = route(c.path.substr(0, c.path.find('?')), &quick);
    HttpRequest r;
    HttpResponse w;
    if (h) (*h)(r, w);
    EXPECT_EQ(w.body, c.want) << c.path;
  }
}

namespace {

// A TLS 1.2 handshake offering only `suites`; the negotiated suite, or "" when refused.
std::string handshake12(int port, const char* suites) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  std::string got;
  // This call fails when the library can use none of the named suites; then no connection is made
  // and the result stays empty.
  if (SSL_CTX_set_cipher_list(ctx, suites) == 1) {
    SSL* s = SSL_new(ctx);
    int fd = dial(AF_INET, port);
    SSL_set_fd(s, fd);
    if (SSL_connect(s) == 1) got = SSL_get_cipher_name(s);
    // A refused handshake leaves errors in the thread's queue, which could confuse a later OpenSSL
    // call.
    ERR_clear_error();
    SSL_free(s);
    close(fd);
  }
  SSL_CTX_free(ctx);
  return got;
}

// Sends `head` on a fresh connection and waits for the answer or the close, at most `wait`;
// "timeout" when neither came.
std::string exchange(int port, const std::string& head, int waitMs) {
  return zv::testing::exchangeLoopback(port, head, waitMs);
}

}  // namespace

// The accepted suites authenticate with ECDSA, so they also depend on makeCert producing an ECDSA
// key.
TEST(Server, TLS12OffersOnlyForwardSecretAEADSuites) {
  setCertProvider(presentPanelCert);
  currentPanelCert.store(makeCert("suites.example"));
  auto port = serveInBackground("127.0.0.1:0", true);
  ASSERT_TRUE(port) << port.error().text;
  struct Case {
    const char* offered;
    bool accepted;
  } cases[] = {
      {"ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {"ECDHE-ECDSA-AES256-GCM-SHA384", true},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {"ECDHE-ECDSA-AES128-SHA", false},     // CBC
      {"ECDHE-ECDSA-AES256-SHA384", false},  // CBC
      {"ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-DES-CBC3-SHA", false},
      {"AES128-GCM-SHA256:AES256-SHA", false},  // no forward secrecy
  };
  for (const auto& c : cases)
    EXPECT_EQ(handshake12(*port, c.offered), c.accepted ? c.offered : "") << c.offered;
  // The TLS 1.2 suite list does not govern TLS 1.3, which must keep working beside it.
  EXPECT_TRUE(handshake(*port, TLS1_3_VERSION)->ok);
}

TEST(Server, ASilentBodyIsCutOffLikeSilentHeaders) {
  handle("/sink", [](HttpRequest& r, HttpResponse& w) {
    w.body = std::to_string(r.readAll(1 << 20).size());
  });
  auto saved = requestReadLimit.load();
  // 300 ms is far below the 5000 ms each exchange waits, so a timeout means the server did not
  // enforce its limit.
  requestReadLimit = std::chrono::milliseconds(300);
  auto port = serveInBackground("127.0.0.1:0", false);
  ASSERT_TRUE(port) << port.error().text;
  struct Case {
    std::string name, head;
  } cases[] = {
      {"headers never end", "POST /sink HTTP/1.1\r\nHost: x\r\n"},
      {"small body never sent", "POST /sink HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab"},
      {"large body stops", "POST /sink HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" +
                               std::string(100000, 'a')},
      {"chunked body stops",
       "POST /sink HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n"},
  };
  // Either an answer or a bare close counts as being cut off; only silence fails.
  for (const auto& c : cases) EXPECT_NE(exchange(*port, c.head, 5000), "timeout") << c.name;
  // A body that keeps coming is read whole.
  std::string full =
      "POST /sink HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 5\r\n\r\n12345";
  // The 5 is the body size the handler printed. Searching for it right after the blank line keeps
  // a 5 in a header from matching.
  EXPECT_NE(exchange(*port, full, 5000).find("\r\n\r\n5"), std::string::npos);
  requestReadLimit = saved;
}

TEST(Server, AtMostSixtyFourHandlersRunAtOnceAndTheRestWait) {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, peak = 0;
  bool open = false;
  // Each handler counts itself in and then blocks until the test opens the gate, so running is the
  // number of handlers inside at once. The wait releases the mutex, which lets further handlers
  // enter and raise the peak.
  handle("/gate", [&](HttpRequest&, HttpResponse& w) {
    std::unique_lock lk(mu);
    peak = std::max(peak, ++running);
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
    --running;
    w.body = "through";
  });
  auto port = serveInBackground("127.0.0.1:0", false);
  ASSERT_TRUE(port) << port.error().text;
  std::vector<std::future<std::string>> calls;
  // The async policy gives each call its own thread. A deferred call would start only at get(),
  // after the gate check, and the 64 would never gather.
  for (int i = 0; i < 100; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return get(AF_INET, *port, "/gate"); }));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return running >= 64; }));
  }
  // Gives a 65th handler time to slip in, since the wait above ends as soon as 64 are inside.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    std::scoped_lock lk(mu);
    EXPECT_EQ(peak, 64);
    // Set under the mutex so that no handler can miss the wake-up between testing the flag and
    // sleeping. The 36 calls still queued find it true and pass straight through.
    open = true;
  }
  cv.notify_all();
  for (auto& c : calls) EXPECT_EQ(c.get(), "through");
}

TEST(Server, ALineBreakInAnAnswersFieldNeverSplitsTheAnswer) {
  // The last value gives its length of 3 explicitly, because a plain literal would end at the NUL
  // byte.
  static const std::vector<std::string> values = {
      "a\r\nSet-Cookie: evil=1", "a\nSet-Cookie: evil=1", "a\r\n\r\n<script>", {"a\0b", 3}};
  // As a handler that put a request's value into a field would.
  handle("/split", [](HttpRequest& r, HttpResponse& w) {
    // The query is the index into values, so /split?2 puts the third value into the field.
    w.set("Content-Disposition", "attachment; filename=" + values.at(std::stoul(r.query)));
    w.set("X-Kept", "yes");
    w.body = "body";
  });
  auto port = serveInBackground("127.0.0.1:0", false);
  ASSERT_TRUE(port) << port.error().text;
  for (size_t i = 0; i < values.size(); ++i) {
    std::string out = exchange(
        *port,
        "GET /split?" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        5000);
    EXPECT_NE(out.find("X-Kept: yes\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Set-Cookie"), std::string::npos) << out;
    // The offending field is dropped whole, not cleaned up, while the other field and the body
    // arrive intact.
    EXPECT_EQ(out.find("Content-Disposition"), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("\r\n\r\nbody")) << out;
  }
}

// An answer must leave at a minimum rate: a client that asks for a large answer, from memory or
// from a file, and never reads it loses the connection once its grace and the time its size
// allows at that rate are over, instead of holding it for ever. The server gives such an
// answer up (its `after` runs), though the client never read more than its window.
TEST(Server, AnAnswerNobodyReadsIsCutOff) {
  // Static storage lets the handlers use these without capturing them, and keeps them alive beyond
  // the test body.
  static const std::string big(8 << 20, 'x');
  static const std::string path = "/tmp/zv-server-big-" + std::to_string(getpid());
  static std::atomic<int> ended{0};
  {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fwrite(big.data(), 1, big.size(), f);
    fclose(f);
  }
  handle("/big/memory", [](HttpRequest&, HttpResponse& w) {
    w.body = big;
    w.after = [] { ++ended; };
  });
  handle("/big/static", [](HttpRequest&, HttpResponse& w) {
    w.staticBody = big;
    w.after = [] { ++ended; };
  });
  handle("/big/file", [](HttpRequest&, HttpResponse& w) {
    w.file = path;
    w.after = [] { ++ended; };
  });
  auto savedLimit = requestReadLimit.load();
  auto savedRate = minSendRate.load();
  requestReadLimit = std::chrono::milliseconds(300);
  minSendRate = 4 << 20;  // 8 MiB may take 2 s (more than the kernel buffers hold)
  auto port = serveInBackground("127.0.0.1:0", false);
  ASSERT_TRUE(port) << port.error().text;
  for (std::string target : {"/big/memory", "/big/static", "/big/file"}) {
    SCOPED_TRACE(target);
    int before = ended;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // A tiny receive buffer, which the kernel raises to its own minimum, keeps the client side
    // from absorbing much of the answer. It is set before connecting so that it shapes the window
    // offered from the start, which is why dial is not used here.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(*port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(send(fd, req.data(), req.size(), 0), ssize_t(req.size()));
    // The descriptor is still open while this waits, so the end can only come from the server and
    // not from the client hanging up.
    EXPECT_TRUE(eventually([&] { return ended != before; }));
    // Exactly one more than before: after must run once for an abandoned answer, not once per
    // failed write.
    EXPECT_EQ(ended, before + 1) << "still sending to a client that reads nothing";
    close(fd);
  }
  requestReadLimit = savedLimit;
  minSendRate = savedRate;
  unlink(path.c_str());
}
