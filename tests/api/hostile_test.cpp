// The built panel against clients that misbehave on purpose, mostly without logging in:
// oversized and malformed headers, racing and spoofed logins, crowds of connections that never
// finish their request, huge or refused bodies, other sites' pages, strangers on every action
// and route, and the TLS key each installation makes for itself.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "api/api.h"
#include "api/http.h"
#include "support/client.h"
#include "support/eventually.h"
#include "wiring.h"

using namespace zvtest;

namespace {

const std::string kLockout = R"({"error":"Слишком много попыток. Подождите 15 минут."})"
                             "\n";
const std::string kWrong = R"({"error":"Неверный логин или пароль"})"
                           "\n";
const std::string kBad = R"({"error":"bad request"})"
                         "\n";

// The test's own descriptors: as many as allowed, since it opens thousands of connections.
rlimit ownOpenFiles() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  getrlimit(RLIMIT_NOFILE, &rl);
  return rl;
}

// A line of /proc/<pid>/<file> starting with `prefix`.
std::string procLine(pid_t pid, const std::string& file, const std::string& prefix) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(f, line);)
    if (line.rfind(prefix, 0) == 0) return line;
  return "";
}

int threadsOf(pid_t pid) {
  std::string l = procLine(pid, "status", "Threads:");
  return l.empty() ? -1 : std::stoi(l.substr(8));
}

// True when the panel closed the connection (end of stream or reset) within a few seconds.
bool closedByPeer(int fd) {
  // A client that held its window small opens it now, or reading its answer would crawl.
  int wide = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wide, sizeof wide);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) continue;
    return n == 0 || errno == ECONNRESET;
  }
}

// Connections to `port` no process has accepted yet: in /proc/net/tcp{,6} a socket without a
// file (inode 0) that is established (waiting in a listener's queue) or half open (its client
// believes it connected, but the full queue dropped the last step, which the client repeats).
// The panel has taken in a crowd once this is 0; -1 when the tables cannot be read.
int unaccepted(int port) {
  int n = 0;
  bool read = false;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    std::string line;
    if (!std::getline(f, line)) continue;  // the header
    read = true;
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string slot, local, remote, st, queues, timer, retr, uid, timeout, inode;
      in >> slot >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
      auto colon = local.rfind(':');
      if (colon == std::string::npos || (st != "01" && st != "03") || inode != "0") continue;
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) ++n;
    }
  }
  return read ? n : -1;
}

// The public key of the certificate a TLS panel presents, in DER.
std::string presentedKey(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string der;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* s = SSL_new(ctx);
    SSL_set_fd(s, fd);
    if (SSL_connect(s) == 1) {
      X509* x = SSL_get1_peer_certificate(s);
      unsigned char* out = nullptr;
      int n = x ? i2d_PUBKEY(X509_get0_pubkey(x), &out) : 0;
      if (n > 0) der.assign(reinterpret_cast<char*>(out), size_t(n));
      OPENSSL_free(out);
      X509_free(x);
    }
    SSL_free(s);
    SSL_CTX_free(ctx);
  }
  close(fd);
  return der;
}

// A connection from 127.0.0.<host> with the smallest receive window the kernel grants, that
// asks for `target` and never reads a byte of the answer; -1 when it could not connect.
int stuckReader(int port, int host, const std::string& target) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &one, sizeof one);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(0x7f000000u | uint32_t(host));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // No target: only connected, for a request of the caller's own.
  std::string req = target.empty() ? "" : "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
  if (bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

struct Held {
  std::vector<int> fds;
  ~Held() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
};

}  // namespace

TEST(Headers, AnOversizedFieldIsRefusedAndThePanelGoesOn) {
  for (bool tls : {false, true}) {
    Panel p(tls);
    std::string sid = p.login();
    struct Case {
      std::string name, field;
    } cases[] = {
        {"name", std::string(70000, 'X') + ": 1"},
        {"value", "X-Big: " + std::string(70000, 'a')},
    };
    for (const auto& c : cases) {
      Reply r = p.request("GET", "/", "", {c.field});
      EXPECT_EQ(r.status, 431) << c.name << (tls ? " over TLS" : "");
      Reply me = p.call("me", "{}", sid);
      EXPECT_EQ(me.status, 200) << c.name << (tls ? " over TLS" : "") << "\n" << p.log();
    }
  }
}

TEST(Login, ParallelWrongPasswordsAreCountedBeforeTheyAreCompared) {
  Panel p;
  std::vector<std::future<Reply>> tries;
  for (int i = 0; i < 300; ++i)
    tries.push_back(std::async(std::launch::async, [&] {
      return p.request("POST", "/api/login", loginBody("admin", "wrong"));
    }));
  int wrong = 0, locked = 0;
  for (auto& t : tries) {
    std::string body = t.get().body;
    if (body == kWrong) ++wrong;
    if (body == kLockout) ++locked;
  }
  EXPECT_EQ(wrong, 8);
  EXPECT_EQ(locked, 292);
  EXPECT_EQ(p.request("POST", "/api/login", loginBody("admin", p.password())).body, kLockout);
  EXPECT_EQ(count(readText(p.home() + "/var/visits.jsonl"), "\"kind\":\"fail\""), 8u);
}

TEST(Login, HugeBodiesAreRefusedAndEarlierVisitsStayReadable) {
  Panel p;
  std::string sid = p.login();
  ASSERT_EQ(
      p.request("POST", "/api/login", loginBody("earlier", "x"), {"User-Agent: before/1"}).body,
      kWrong);
  std::string longName(3000, 'n');
  ASSERT_EQ(p.request("POST", "/api/login", loginBody(longName, "x")).body, kWrong);
  for (int i = 0; i < 3; ++i) {
    Reply r = p.request("POST", "/api/login", loginBody(std::string(4 << 20, 'u'), "x"));
    EXPECT_EQ(r.status, 400) << i;
    EXPECT_EQ(r.body, kBad) << i;
  }
  std::string visits = p.call("logs.visits", "{}", sid).body;
  EXPECT_NE(visits.find(R"("user":"earlier","ip":"127.0.0.1","ua":"before/1","ok":false)"),
            std::string::npos)
      << visits.substr(0, 2000);
  EXPECT_NE(visits.find(R"("user":"admin","ip":"127.0.0.1","ua":"","ok":true,"kind":"login")"),
            std::string::npos);
  EXPECT_NE(visits.find("\"user\":\"" + std::string(256, 'n') + "\""), std::string::npos);
  EXPECT_EQ(visits.find(std::string(257, 'n')), std::string::npos);
  EXPECT_EQ(visits.find("uuuu"), std::string::npos);
}

TEST(Origin, OtherSitesCannotLogInOrCallActions) {
  Panel p;
  std::string sid = p.login();
  std::string host = "127.0.0.1:" + std::to_string(p.port);
  struct Case {
    std::string origin;
    bool allowed;
  } cases[] = {
      {"", true},
      {"http://" + host, true},
      {"https://evil.example", false},
      {"http://127.0.0.1:" + std::to_string(p.port + 1), false},
      {"http://x.127.0.0.1:" + std::to_string(p.port), false},
      {"null", false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> h{"Content-Type: text/plain"};
    if (!c.origin.empty()) h.push_back("Origin: " + c.origin);
    Reply login = p.request("POST", "/api/login", loginBody("admin", "wrong"), h);
    EXPECT_EQ(login.body, c.allowed ? kWrong : kBad) << c.origin;
    EXPECT_EQ(login.status, c.allowed ? 200 : 400) << c.origin;
    h.push_back("X-Zenivolta: 1");
    h.push_back("Cookie: " + sid);
    Reply me = p.request("POST", "/api/me", "{}", h);
    EXPECT_EQ(me.status, c.allowed ? 200 : 400) << c.origin;
  }
  // Refused attempts never reached the lockout or the journal: only the two allowed ones did.
  EXPECT_EQ(count(readText(p.home() + "/var/visits.jsonl"), "\"kind\":\"fail\""), 2u);
}

TEST(Crowd, MeAnswersWhileThousandsOfClientsHoldTheirBodies) {
  rlimit own = ownOpenFiles();
  Panel p;
  std::string sid = p.login();
  size_t crowd = std::min<size_t>(3000, own.rlim_cur > 500 ? own.rlim_cur - 400 : 100);
  Held held;
  // Logins announcing a body too large to be read before the handler runs; then actions of a
  // logged-in client whose bodies stop half way (fewer than the workers: those wait for their
  // bodies on a worker each, and logins must still find one).
  for (size_t i = 0; i < crowd; ++i)
    held.fds.push_back(
        p.hold("POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n{\"user\":"));
  for (int i = 0; i < 40; ++i)
    held.fds.push_back(
        p.hold("POST /api/settings.password HTTP/1.1\r\nHost: x\r\nX-Zenivolta: 1\r\n"
               "Cookie: " +
               sid + "\r\nContent-Length: 1000000\r\n\r\n{\"old\":\"" + std::string(100000, 'a')));
  EXPECT_EQ(std::count(held.fds.begin(), held.fds.end(), -1), 0);
  ASSERT_TRUE(eventually([&] { return unaccepted(p.port) == 0; })) << unaccepted(p.port);
  Reply me = p.call("me", "{}", sid);
  EXPECT_EQ(me.status, 200);
  EXPECT_NE(me.body.find("\"ok\":true"), std::string::npos) << me.body;
  // Handlers waiting for their bodies are held to the pool, not a thread each.
  int threads = threadsOf(p.pid());
  EXPECT_GT(threads, 0);
  EXPECT_LT(threads, 100);
  // Another client can still log in.
  EXPECT_EQ(p.request("POST", "/api/login", loginBody("admin", p.password())).body,
            "{\"ok\":true}\n");
}

TEST(Crowd, SoftOpenFileLimitIsRaisedToTheHardOne) {
  rlimit own = ownOpenFiles();
  long hard = long(std::min<rlim_t>(own.rlim_max, 65536));
  Panel p(false, {std::min(256L, hard), hard});
  std::regex limits(R"(Max open files\s+(\d+)\s+(\d+))");
  std::smatch m;
  std::string line = procLine(p.pid(), "limits", "Max open files");
  ASSERT_TRUE(std::regex_search(line, m, limits)) << line;
  EXPECT_EQ(m[1].str(), std::to_string(hard));
  EXPECT_EQ(m[2].str(), std::to_string(hard));
}

TEST(Crowd, OldestUnfinishedRequestsMakeRoomWhenDescriptorsRunShort) {
  ownOpenFiles();
  Panel p(false, {256, 256});
  std::string sid = p.login();
  Held held;
  for (int i = 0; i < 400; ++i)
    held.fds.push_back(p.hold(i % 2 ? "POST /api/login HTTP/1.1\r\nHost: x\r\n"
                                    : "POST /api/login HTTP/1.1\r\nHost: x\r\n"
                                      "Content-Length: 100\r\n\r\n{"));
  Reply me = p.call("me", "{}", sid);
  EXPECT_EQ(me.status, 200);
  EXPECT_TRUE(closedByPeer(held.fds.front()));
  EXPECT_EQ(p.call("me", "{}", sid).status, 200);
}

TEST(Bodies, ARefusedBodyStillGetsItsAnswerWhileTheClientSendsIt) {
  // The client sends its whole body before it reads, as plain uploaders do; the panel refused
  // it unread, and must neither reset the connection under it nor leave it without an answer.
  const size_t sent = 8 << 20;
  for (bool tls : {false, true}) {
    Panel p(tls);
    std::string sid = p.login();
    struct Case {
      std::string name, head;
      int status;
      std::string body;
    } cases[] = {
        {"login body over 4 KiB",
         "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(sent) +
             "\r\n\r\n",
         400, kBad},
        {"declared 2 GiB and more",
         "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 2147483649\r\n\r\n", 413,
         "тело запроса больше 2 ГиБ\n"},
        {"declared 2 GiB to an action, no session",
         "POST /api/sites.list HTTP/1.1\r\nHost: x\r\nX-Zenivolta: 1\r\n"
         "Content-Length: 2147483648\r\n\r\n",
         401, "{\"error\":\"auth\"}\n"},
        {"no such action",
         "POST /api/no.such HTTP/1.1\r\nHost: x\r\nContent-Length: 2147483648\r\n\r\n", 404,
         "{\"error\":\"нет метода no.such\"}\n"},
    };
    for (const auto& c : cases) {
      bool all = false;
      Reply r = p.exchange(c.head, sent, &all);
      std::string where = c.name + (tls ? " over TLS" : "");
      EXPECT_TRUE(all) << where << ": the connection was reset while the body was sent";
      EXPECT_EQ(r.status, c.status) << where;
      EXPECT_EQ(r.body, c.body) << where;
    }
    EXPECT_EQ(p.call("me", "{}", sid).status, 200) << p.log();
  }
}

TEST(Headers, MalformedHeadersAreRefusedAndCarryNothingIntoAnswers) {
  Panel p;
  std::string sid = p.login();
  std::string host = "Host: 127.0.0.1:" + std::to_string(p.port) + "\r\n";
  // Lines a parser could read two ways: each must be refused or stay one harmless value, and
  // never log a stranger in or smuggle a second request.
  struct Case {
    std::string name, raw;
  } cases[] = {
      {"bare CR in a value", "GET /api/me HTTP/1.1\r\n" + host + "X-A: a\rSet-Cookie: x=1\r\n\r\n"},
      {"bare LF in a cookie",
       "POST /api/me HTTP/1.1\r\n" + host + "X-Zenivolta: 1\r\nCookie: x=1\nX-B: 2\r\n\r\n"},
      {"NUL in a value", "GET / HTTP/1.1\r\n" + host + std::string("X-A: a\0b\r\n\r\n", 13)},
      {"two lengths",
       "POST /api/login HTTP/1.1\r\n" + host +
           "Content-Length: 5\r\nContent-Length: 30\r\n\r\nGET /api/me HTTP/1.1\r\n\r\n"},
      {"length and chunked", "POST /api/login HTTP/1.1\r\n" + host +
                                 "Content-Length: 4\r\nTransfer-Encoding: "
                                 "chunked\r\n\r\n0\r\n\r\nGET /x HTTP/1.1\r\n\r\n"},
  };
  for (const auto& c : cases) {
    Reply r = p.exchange(c.raw);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.header("set-cookie"), "") << c.name;
  }
  // A session cookie with a line break encoded in it, or folded onto the next line, is no
  // session.
  std::string id = sid.substr(sid.find('=') + 1);
  for (const std::string& cookie :
       {"zenivolta_sid=" + id + "%0d%0aX-Zenivolta: 1", "zenivolta_sid=\r\n " + id}) {
    Reply r =
        p.exchange("POST /api/me HTTP/1.1\r\n" + host + "X-Zenivolta: 1\r\nCookie: " + cookie +
                   "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    EXPECT_TRUE(r.status == 401 || r.status == 400) << cookie << ": " << r.status;
  }
  // A file whose name holds a line break is offered under its escaped name, in one header.
  std::string dir = p.tmp + "/zenivolta-demo-root/var/www";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/a\r\nSet-Cookie: evil=1") << "x";
  Reply d = p.request("GET", "/api/files/download?path=/var/www/a%0D%0ASet-Cookie:%20evil%3D1", "",
                      {"Cookie: " + sid});
  EXPECT_EQ(d.status, 200) << d.body;
  EXPECT_EQ(d.header("set-cookie"), "");
  EXPECT_NE(d.header("content-disposition").find("a%0D%0ASet-Cookie"), std::string::npos)
      << d.header("content-disposition");
  EXPECT_EQ(p.call("me", "{}", sid).status, 200) << p.log();
}

TEST(Login, ForwardingHeadersNeitherResetNorDodgeTheLockout) {
  Panel p;
  // Behind no proxy, these headers are whatever the client wants them to be.
  auto spoof = [](int i) {
    std::string a = "203.0.113." + std::to_string(i);
    return std::vector<std::string>{"X-Forwarded-For: " + a, "X-Real-IP: " + a,
                                    "CF-Connecting-IP: " + a, "Forwarded: for=" + a,
                                    "True-Client-IP: " + a};
  };
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(p.request("POST", "/api/login", loginBody("admin", "wrong"), spoof(i)).body, kWrong);
  for (int i = 8; i < 12; ++i)
    EXPECT_EQ(p.request("POST", "/api/login", loginBody("admin", p.password()), spoof(i)).body,
              kLockout);
  std::string visits = readText(p.home() + "/var/visits.jsonl");
  EXPECT_EQ(count(visits, "\"ip\":\"127.0.0.1\""), 8u) << visits;
  EXPECT_EQ(visits.find("203.0.113."), std::string::npos);
}

TEST(Crowd, MeAnswersWhileThousandsOfClientsDripTheirHeaders) {
  rlimit own = ownOpenFiles();
  Panel p;
  std::string sid = p.login();
  size_t crowd = std::min<size_t>(2000, own.rlim_cur > 500 ? own.rlim_cur - 400 : 100);
  Held held;
  for (size_t i = 0; i < crowd; ++i)
    held.fds.push_back(p.hold(i % 2 ? "GET / HTTP/1.1\r\nHost: x\r\n" : "POST /api/login HT"));
  EXPECT_EQ(std::count(held.fds.begin(), held.fds.end(), -1), 0);
  // A few rounds of one more header line each, the way a slow client keeps itself alive.
  for (int round = 0; round < 3; ++round) {
    for (int fd : held.fds)
      if (fd >= 0) (void)::send(fd, "X-Drip: 1\r\n", 11, MSG_NOSIGNAL);
    Reply me = p.call("me", "{}", sid);
    EXPECT_EQ(me.status, 200) << round;
    EXPECT_NE(me.body.find("\"ok\":true"), std::string::npos) << me.body;
  }
  int threads = threadsOf(p.pid());
  EXPECT_GT(threads, 0);
  EXPECT_LT(threads, 100);
}

TEST(TLS, EachInstallationMakesItsOwnKey) {
  Panel a(true), b(true);
  auto keyOf = [](Panel& p) {
    std::string crt = readText(p.home() + "/etc/panel.crt");
    BIO* bio = BIO_new_mem_buf(crt.data(), int(crt.size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    std::string der;
    if (x) {
      unsigned char* out = nullptr;
      int n = i2d_PUBKEY(X509_get0_pubkey(x), &out);
      if (n > 0) der.assign(reinterpret_cast<char*>(out), size_t(n));
      OPENSSL_free(out);
      X509_free(x);
    }
    return der;
  };
  // The key the panel presents is the one on disk: the comparison is about what clients see.
  for (Panel* p : {&a, &b}) {
    EXPECT_EQ(p->request("GET", "/").status, 200);
    EXPECT_EQ(presentedKey(p->port), keyOf(*p));
    struct stat st {};
    ASSERT_EQ(stat((p->home() + "/etc/panel.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_FALSE(keyOf(a).empty());
  EXPECT_NE(keyOf(a), keyOf(b));
}

TEST(Strangers, EveryActionAndRouteWantsALogin) {
  // The panel's own table and routes, registered here as the panel registers them.
  zv::registerAll();
  ASSERT_TRUE(zv::apiTable.contains("sites.save"));
  Panel p;
  const std::string auth = "{\"error\":\"auth\"}\n";
  for (const auto& [name, def] : zv::apiTable) {
    for (const std::string& cookie :
         {std::string(), std::string("Cookie: zenivolta_sid=forged"),
          std::string("Cookie: zenivolta_sid="), std::string("Cookie: zenivolta_sid=\"\"")}) {
      std::vector<std::string> h{"X-Zenivolta: 1", "Content-Type: application/json"};
      if (!cookie.empty()) h.push_back(cookie);
      Reply r = p.request("POST", "/api/" + name, R"({"domain":"x.example","name":"x"})", h);
      EXPECT_EQ(r.status, 401) << name << " " << cookie;
      EXPECT_EQ(r.body, auth) << name << " " << cookie;
    }
  }
  // Every other route: refused, sent to the login page, or (the dispatcher's unknown action)
  // not found; only the console's files, login and logout are open.
  const std::set<std::string> open{"/", "/api/login", "/api/logout"};
  for (const auto& pattern : zv::routePatterns()) {
    if (open.contains(pattern)) continue;
    std::string path = pattern.back() == '/' ? pattern + "x" : pattern;
    for (const std::string method : {"GET", "POST", "PUT", "HEAD"}) {
      Reply r = p.request(method, path, "", {"Upgrade: websocket", "Connection: Upgrade"});
      bool refused = r.status == 401 || (r.status == 302 && r.header("location") == "/#/login") ||
                     (pattern == "/api/" && r.status == 404);
      EXPECT_TRUE(refused) << method << " " << path << ": " << r.status << " " << r.body;
    }
  }
  EXPECT_EQ(readText(p.home() + "/var/ops.jsonl"), "");
  EXPECT_EQ(p.log().find("[demo]"), std::string::npos) << p.log();
}

// Clients that ask for the console's largest file and never read it: each answer stays stuck
// in the panel's send. More of them than the panel has descriptors, from several addresses,
// cannot keep a fresh client out: writing connections make room like unfinished requests.
TEST(Crowd, ClientsThatNeverReadTheirAnswersCannotCrowdOthersOut) {
  ownOpenFiles();
  Panel p(false, {256, 256});
  std::string sid = p.login();
  ASSERT_FALSE(sid.empty());
  Held held;
  for (int i = 0; i < 400; ++i)
    held.fds.push_back(stuckReader(p.port, 2 + i % 6, i % 2 ? "/vendor/xterm.js" : "/console.js"));
  EXPECT_EQ(std::count(held.fds.begin(), held.fds.end(), -1), 0);
  ASSERT_TRUE(eventually([&] { return unaccepted(p.port) == 0; })) << unaccepted(p.port);
  Reply me = p.call("me", "{}", sid);
  EXPECT_EQ(me.status, 200);
  EXPECT_NE(me.body.find("\"ok\":true"), std::string::npos) << me.body;
  Reply big = p.request("GET", "/vendor/xterm.js");
  EXPECT_EQ(big.status, 200);
  EXPECT_GT(big.body.size(), 400000u);
  EXPECT_TRUE(closedByPeer(held.fds.front()));
}

// One address holds a bounded number of connections: past it, its own oldest evictable ones
// make room, while other addresses are untouched.
TEST(Crowd, OneAddressHoldsABoundedNumberOfConnections) {
  rlimit own = ownOpenFiles();
  if (own.rlim_cur < 2048) GTEST_SKIP() << "needs 2048 descriptors, has " << own.rlim_cur;
  Panel p;
  std::string sid = p.login();
  Held other, held;
  other.fds.push_back(stuckReader(p.port, 20, "/vendor/xterm.js"));
  for (int i = 0; i < 700; ++i) held.fds.push_back(stuckReader(p.port, 21, "/vendor/xterm.js"));
  EXPECT_EQ(std::count(held.fds.begin(), held.fds.end(), -1), 0);
  ASSERT_TRUE(eventually([&] { return unaccepted(p.port) == 0; })) << unaccepted(p.port);
  EXPECT_EQ(p.call("me", "{}", sid).status, 200);
  EXPECT_TRUE(closedByPeer(held.fds.front()));
  EXPECT_FALSE(closedByPeer(held.fds.back()));
  EXPECT_FALSE(closedByPeer(other.fds.front()));
}

// 120 wrong logins at once from 15 addresses, each within its lockout: the delay after each
// failure holds no thread, and the logins run on a few threads of their own, not the workers.
TEST(Login, AFloodOfWrongLoginsHoldsNoWorkers) {
  Panel p;
  std::string sid = p.login();
  ASSERT_FALSE(sid.empty());
  std::atomic<int> wrong = 0, done = 0;
  std::vector<std::thread> tries;
  for (int i = 0; i < 120; ++i)
    tries.emplace_back([&, i] {
      std::string body = loginBody("admin", "wrong");
      std::string req =
          "POST /api/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
          "Content-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body;
      int fd = stuckReader(p.port, 30 + i % 15, "");  // connected, request below
      if (fd >= 0) {
        send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        timeval tv{30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string got;
        char buf[4096];
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, size_t(n));
        if (got.ends_with(kWrong)) ++wrong;
        close(fd);
      }
      ++done;
    });
  int most = 0;
  while (done < 120) {
    most = std::max(most, threadsOf(p.pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (auto& t : tries) t.join();
  EXPECT_EQ(wrong, 120);
  EXPECT_GT(most, 0);
  EXPECT_LT(most, 40) << "threads while the flood waited out its delays";
  EXPECT_EQ(p.call("me", "{}", sid).status, 200);
}
