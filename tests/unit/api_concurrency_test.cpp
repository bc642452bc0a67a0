// The whole request path in one process under concurrent clients: the server's I/O and worker
// threads, login and its lockout count, sessions, the dispatcher and its journal, state
// changes and their saves, jobs. Every thread is in this process, so that the
// ThreadSanitizer build (scripts/test) sees every access; the ordinary builds check that no
// answered change is lost.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "api/http.h"
#include "api/jobs.h"
#include "api/server.h"
#include "api/sessions.h"
#include "core/change.h"
#include "core/files.h"
#include "core/globals.h"
#include "core/locks.h"
#include "core/names.h"
#include "core/state.h"
#include "support/loopback.h"

using namespace zv;
namespace fs = std::filesystem;

namespace {

constexpr int kClients = 4;  // with the wrong logins below the lockout's eight
constexpr int kRounds = 25;
constexpr int kWrongLogins = 2;
const std::string kPassword = "пароль-для-нагрузки";

struct Answer {
  int status = 0;
  std::string cookie;
  json::value body;
};

Answer post(int port, const std::string& path, const std::string& body,
            const std::string& cookie = "") {
  Answer a;
  int fd = zv::testing::connectLoopback(port);
  if (fd < 0) return a;
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = "POST " + path +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-Zenivolta: 1\r\n"
                    "Content-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n";
  if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
  req += "\r\n" + body;
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[8192];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, size_t(n));
  close(fd);
  auto end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) return a;
  a.status = std::stoi(raw.substr(9, 3));
  if (auto c = raw.find("zenivolta_sid="); c != std::string::npos && c < end)
    a.cookie = raw.substr(c, raw.find(';', c) - c);
  boost::system::error_code ec;
  a.body = json::parse(raw.substr(end + 4), ec);
  return a;
}

bool ok(const Answer& a) {
  return a.status == 200 && a.body.is_object() && a.body.as_object().contains("ok");
}

// Records a site user under stateMu and saves, as every subsystem's change does.
Result<json::value> addUser(Req& r) {
  SiteUser u;
  if (auto s = r.Bind(u); !s) return std::unexpected(s.error());
  std::scoped_lock lk(stateMu);
  StateChange change;
  u.Created = Time::now();
  state.Users.push_back(u);
  if (auto s = change.commit(); !s) return std::unexpected(s.error());
  return json::value(state.Users.size());
}

// A job that reports a stage, then reads the state the way a job function does.
Result<json::value> shortJob(Req& r) {
  return json::value(
      startJob("race.job." + randToken(6), "Проверка", r.S.User, [](Job& j) -> Result<json::value> {
        j.progress("Шаг");
        j.Write("вывод\n");
        std::scoped_lock lk(stateMu);
        return json::value(state.Users.size());
      }));
}

class Concurrency : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = fs::temp_directory_path() / ("zv-concurrency-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "etc");
    fs::create_directories(dir / "var");
    homeDir = dir.string();
    rootDir = (dir / "root").string();
    mustLoad();
    ASSERT_TRUE(setAdminPassword(kPassword));
    loginFailDelay = std::chrono::milliseconds(0);
    registerAPI();
    registerCoreActions();
    registerJobs();
    registerActions({{"race.user", "Проверка: пользователь", addUser}, {"race.job", "", shortJob}});
    auto p = serveInBackground("127.0.0.1:0", false);
    ASSERT_TRUE(p) << p.error().text;
    port = *p;
  }
  static void TearDownTestSuite() { fs::remove_all(dir); }

  static inline fs::path dir;
  static inline int port = 0;
};

TEST_F(Concurrency, EveryAnsweredChangeIsKeptAndEveryJobEnds) {
  std::mutex mu;
  std::set<std::string> added;  // mu
  std::vector<std::string> jobs;
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int c = 0; c < kClients; ++c)
    ts.emplace_back([&, c] {
      Answer in = post(port, "/api/login", R"({"user":"admin","password":")" + kPassword + R"("})");
      if (in.status != 200 || in.cookie.empty()) return void(++failures);
      for (int i = 0; i < kRounds; ++i) {
        std::string name = "u" + std::to_string(c) + "x" + std::to_string(i);
        Answer add = post(port, "/api/race.user", R"({"name":")" + name + R"("})", in.cookie);
        Answer me = post(port, "/api/me", "{}", in.cookie);
        Answer job = post(port, "/api/race.job", "{}", in.cookie);
        Answer list = post(port, "/api/jobs.list", "{}", in.cookie);
        if (!ok(add) || !ok(me) || !ok(job) || !ok(list)) ++failures;
        std::scoped_lock lk(mu);
        if (ok(add)) added.insert(name);
        if (ok(job)) jobs.push_back(std::string(job.body.at("data").as_string()));
      }
      if (post(port, "/api/logout", "", in.cookie).status != 200) ++failures;
    });
  ts.emplace_back([&] {
    for (int i = 0; i < kWrongLogins; ++i)
      if (post(port, "/api/login", R"({"user":"admin","password":"неверный"})").status != 200)
        ++failures;
  });
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(added.size(), size_t(kClients * kRounds));

  // A finished job may have made way for newer ones (only the newest 39 are kept).
  size_t kept = 0;
  for (const auto& id : jobs)
    if (auto j = waitJob(id, std::chrono::seconds(20))) {
      ++kept;
      EXPECT_EQ(j->Status, JobStatus::done) << id << ": " << j->Error;
    }
  EXPECT_GE(kept, kJobsKept);
  // Both wrong attempts count, the right ones were given back.
  {
    std::scoped_lock lk(failsMu);
    EXPECT_EQ(loginFails["127.0.0.1"].size(), size_t(kWrongLogins));
  }
  // Every answered change reached memory and the file.
  auto disk = loadStateText(readFileRaw(homeDir + "/etc/state.json"));
  ASSERT_TRUE(disk) << disk.error().text;
  std::set<std::string> inMemory, onDisk;
  {
    std::scoped_lock lk(stateMu);
    for (const auto& u : state.Users) inMemory.insert(u.Name);
  }
  for (const auto& u : disk->Users) onDisk.insert(u.Name);
  EXPECT_EQ(inMemory, added);
  EXPECT_EQ(onDisk, added);
}

}  // namespace
