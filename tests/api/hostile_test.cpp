// The built panel against clients that misbehave on purpose, without logging in: oversized
// headers, racing logins, crowds of connections that never finish their request, huge login
// bodies, other sites' pages.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "support/client.h"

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
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) continue;
    return n == 0 || errno == ECONNRESET;
  }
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
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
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
