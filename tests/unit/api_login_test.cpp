// Login in this process: what an attempt is compared against, what it may send, how failures
// are keyed, and the same-site rule shared by login and actions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "api/http.h"
#include "api/sessions.h"
#include "core/files.h"
#include "core/globals.h"
#include "core/journal.h"
#include "core/locks.h"
#include "core/state.h"
#include "support/scratch.h"

using namespace zv;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> compared;  // hashes handed to the bcrypt comparison
bool recordCheck(const std::string& hash, const std::string& password) {
  compared.push_back(hash);
  return checkPassword(hash, password);
}

class Login : public zv::testing::ScratchRoot {
 protected:
  Login() : ScratchRoot("login") {}
  void SetUp() override {
    ScratchRoot::SetUp();
    ASSERT_TRUE(setAdminPassword("правильный-пароль"));
    {
      std::scoped_lock lk(stateMu);
      state.Settings.AdminUser = "admin";
    }
    loginFailDelay = std::chrono::milliseconds(0);
    loginPasswordCheck = recordCheck;
    compared.clear();
    std::scoped_lock lk(failsMu);
    loginFails.clear();
  }
  void TearDown() override {
    setClockForTests(nullptr);
    loginPasswordCheck = checkPassword;
    ScratchRoot::TearDown();
  }

  HttpResponse post(const std::string& body,
                    std::vector<std::pair<std::string, std::string>> h = {},
                    const std::string& addr = "192.0.2.7") {
    HttpRequest r;
    r.method = "POST";
    r.path = "/api/login";
    r.headers = std::move(h);
    r.remoteAddr = addr;
    auto off = std::make_shared<size_t>(0);
    r.readBody = [body, off](char* out, size_t n) -> int64_t {
      size_t k = std::min(n, body.size() - *off);
      std::memcpy(out, body.data() + *off, k);
      *off += k;
      return int64_t(k);
    };
    HttpResponse w;
    handleLogin(r, w);
    return w;
  }
};

std::string body(const std::string& user, const std::string& pass) {
  return R"({"user":")" + user + R"(","password":")" + pass + R"("})";
}

const std::string kWrong = "{\"error\":\"Неверный логин или пароль\"}\n";
const std::string kOK = "{\"ok\":true}\n";

Time fakeNow;
Time fakeClock() {
  return fakeNow;
}

bool neverMatches(const std::string&, const std::string&) {
  return false;
}

// The session id a successful login set.
std::string sessionOf(const HttpResponse& w) {
  std::string c = w.get("Set-Cookie");
  auto eq = c.find('='), semi = c.find(';');
  return eq == std::string::npos ? "" : c.substr(eq + 1, semi - eq - 1);
}
const std::string kBad = "{\"error\":\"bad request\"}\n";

}  // namespace

TEST_F(Login, AnUnknownNameCostsTheSameBcryptWorkAsAWrongPassword) {
  std::string adminHash;
  {
    std::scoped_lock lk(stateMu);
    adminHash = state.Settings.AdminHash;
  }
  ASSERT_EQ(adminHash.substr(0, 7), "$2b$10$");
  EXPECT_EQ(post(body("root", "правильный-пароль")).body, kWrong);
  EXPECT_EQ(post(body("admin", "неправильный")).body, kWrong);
  EXPECT_EQ(post("not json").body, kWrong);
  ASSERT_EQ(compared.size(), 3u);
  EXPECT_EQ(compared[1], adminHash);
  for (size_t i : {0u, 2u}) {
    // Another hash of the same cost, which bcrypt really computes (a malformed one would be
    // refused at once, and the time would tell the name apart again).
    EXPECT_NE(compared[i], adminHash);
    EXPECT_EQ(compared[i].substr(0, 7), "$2b$10$");
    EXPECT_EQ(compared[i].size(), adminHash.size());
    EXPECT_FALSE(checkPassword(compared[i], "правильный-пароль"));
    EXPECT_FALSE(checkPassword(compared[i], ""));
  }
  // The right name and password: one comparison, a session, and no failure left behind.
  HttpResponse ok = post(body("admin", "правильный-пароль"));
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  EXPECT_EQ(compared.size(), 4u);
  std::scoped_lock lk(failsMu);
  EXPECT_EQ(loginFails["192.0.2.7"].size(), 3u);
}

TEST_F(Login, BodiesOverFourKiBAreRefusedUnreadAndUncounted) {
  std::string pad(4096 - body("admin", "x").size() - 8, 'a');
  std::string fits = R"({"p":")" + pad + R"(",)" + body("admin", "x").substr(1);
  ASSERT_LE(fits.size(), 4096u);
  EXPECT_EQ(post(fits).body, kWrong);
  EXPECT_EQ(post(fits + std::string(4096, ' ')).body, kBad);
  EXPECT_EQ(post(body(std::string(4 << 20, 'u'), "x")).body, kBad);
  EXPECT_EQ(compared.size(), 1u);
  std::scoped_lock lk(failsMu);
  EXPECT_EQ(loginFails["192.0.2.7"].size(), 1u);
}

TEST_F(Login, JournaledNamesAreCutTo256BytesOnACharacter) {
  // 3 bytes + 200 two-byte letters: the cut falls inside a letter.
  std::string name = "abc";
  for (int i = 0; i < 200; ++i) name += "ж";
  EXPECT_EQ(post(body(name, "x"), {{"User-Agent", std::string(3000, 'A')}}).body, kWrong);
  auto visits = tailJSONL<VisitEntry>("visits.jsonl", 10, nullptr);
  ASSERT_EQ(visits.size(), 1u);
  EXPECT_EQ(visits[0].User, name.substr(0, 255));
  EXPECT_LE(visits[0].UA.size(), 512u);
}

TEST_F(Login, CrossSiteAttemptsAreRefusedBeforeTheyCount) {
  std::vector<std::pair<std::string, std::string>> evil{{"Host", "panel.example:3333"},
                                                        {"Origin", "https://evil.example"}};
  for (int i = 0; i < 20; ++i) EXPECT_EQ(post(body("admin", "x"), evil).status, 400);
  EXPECT_TRUE(compared.empty());
  EXPECT_EQ(post(body("admin", "правильный-пароль"),
                 {{"Host", "panel.example:3333"}, {"Origin", "https://panel.example:3333"}})
                .body,
            "{\"ok\":true}\n");
}

TEST(LockoutKey, IPv6ClientsAreCountedPerSlash64) {
  struct Case {
    std::string addr, key;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(lockoutKey(c.addr), c.key) << c.addr;
}

TEST_F(Login, OneSlash64SharesItsLockout) {
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(post(body("admin", "x"), {}, "2001:db8:1:2::" + std::to_string(i + 1)).body, kWrong);
  EXPECT_EQ(post(body("admin", "правильный-пароль"), {}, "2001:db8:1:2:ffff::9").body,
            "{\"error\":\"Слишком много попыток. Подождите 15 минут.\"}\n");
  EXPECT_EQ(post(body("admin", "правильный-пароль"), {}, "2001:db8:1:3::1").body,
            "{\"ok\":true}\n");
}

TEST(SameOrigin, NoOriginOrExactlyTheHost) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool ok;
  } cases[] = {
      {{{"Host", "panel.example:3333"}}, true},
      {{{"Host", "panel.example:3333"}, {"Origin", "https://panel.example:3333"}}, true},
      {{{"host", "[::1]:3333"}, {"origin", "http://[::1]:3333"}}, true},
      {{{"Host", "panel.example:3333"}, {"Origin", "https://panel.example"}}, false},
      {{{"Host", "panel.example:3333"}, {"Origin", "https://panel.example:3334"}}, false},
      {{{"Host", "panel.example:3333"}, {"Origin", "https://evil.panel.example:3333"}}, false},
      {{{"Host", "panel.example:3333"}, {"Origin", "https://evil.example"}}, false},
      {{{"Host", "panel.example:3333"}, {"Origin", "null"}}, false},
      {{{"Host", "panel.example:3333"}, {"Origin", ""}}, false},
      {{{"Origin", "https://"}}, false},
  };
  for (const auto& c : cases) {
    HttpRequest r;
    r.headers = c.headers;
    EXPECT_EQ(sameOrigin(r), c.ok) << (c.headers.size() > 1 ? c.headers[1].second : "no origin");
  }
}

// The delay after a failure is the server's to wait on a timer: the handler returns at once,
// so a flood of failures holds no worker.
TEST_F(Login, AFailedLoginLeavesItsDelayToTheServer) {
  loginFailDelay = std::chrono::milliseconds(700);
  HttpResponse w = post(body("admin", "x"));
  EXPECT_EQ(w.body, kWrong);
  EXPECT_EQ(w.delay, std::chrono::milliseconds(700));
  EXPECT_EQ(post(body("admin", "правильный-пароль")).delay, std::chrono::milliseconds(0));
}

// Failures from many addresses, each under its lockout: the first 20 of a minute get a line
// each, the rest one line per hundred with their count, and what is left comes with the next
// minute's first failure. Nothing is lost from the count, and the journal grows by little.
TEST_F(Login, AFloodOfFailuresIsCountedRatherThanWrittenLineByLine) {
  loginPasswordCheck = neverMatches;
  fakeNow = Time::fromUnix(1900000020);  // a minute no other test uses
  setClockForTests(fakeClock);
  for (int i = 0; i < 350; ++i)
    ASSERT_EQ(post(body("admin", "x"), {},
                   "10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200))
                  .body,
              kWrong);
  fakeNow = fakeNow.addSeconds(60);
  EXPECT_EQ(post(body("intruder", "x"), {}, "10.2.0.1").body, kWrong);
  auto visits = tailJSONL<VisitEntry>("visits.jsonl", 1000, nullptr);
  std::reverse(visits.begin(), visits.end());  // oldest first
  ASSERT_EQ(visits.size(), 25u);
  int64_t total = 0;
  for (const auto& v : visits) {
    EXPECT_EQ(v.Kind, "fail");
    EXPECT_FALSE(v.OK);
    total += v.Count > 0 ? v.Count : 1;
  }
  EXPECT_EQ(total, 351);
  EXPECT_EQ(visits[0].IP, "10.1.0.0");
  EXPECT_EQ(visits[19].IP, "10.1.0.19");
  for (size_t i = 20; i < 23; ++i) {
    EXPECT_EQ(visits[i].Count, 100) << i;
    EXPECT_EQ(visits[i].IP, "") << i;
  }
  EXPECT_EQ(visits[23].Count, 30);  // the rest of the first minute
  EXPECT_EQ(visits[24].User, "intruder");
  EXPECT_EQ(visits[24].Count, 0);
  EXPECT_EQ(readFileRaw(homeDir + "/var/visits.jsonl").find("\"count\":0"), std::string::npos);
}

TEST_F(Login, APasswordChangeEndsEverySessionButTheCallers) {
  std::string a = sessionOf(post(body("admin", "правильный-пароль")));
  std::string b = sessionOf(post(body("admin", "правильный-пароль")));
  auto s = getSessionByID(a);
  ASSERT_TRUE(s);
  ASSERT_TRUE(getSessionByID(b));
  EXPECT_EQ(s->ID, a);
  Req wrongOld{*s, R"({"old":"неправильный","new":"другой-пароль-2"})", "settings.password"};
  EXPECT_FALSE(settingsPassword(wrongOld));
  EXPECT_TRUE(getSessionByID(b));  // a refused change ends nothing
  Req req{*s, R"({"old":"правильный-пароль","new":"другой-пароль-2"})", "settings.password"};
  ASSERT_TRUE(settingsPassword(req));
  EXPECT_TRUE(getSessionByID(a));
  EXPECT_FALSE(getSessionByID(b));
  EXPECT_EQ(post(body("admin", "другой-пароль-2")).body, kOK);
}

// A session used every few hours still ends a week after its login (or after the days the
// setting gives); until then each use extends it by 8 hours.
TEST_F(Login, ASessionHasAnAbsoluteLifetime) {
  struct Case {
    int64_t days, lives;  // the setting; how long a busy session lasts
  } cases[] = {{0, 7}, {2, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days);
    {
      std::scoped_lock lk(stateMu);
      state.Settings.SessionDays = c.days;
    }
    fakeNow = Time::fromUnix(1900100000);
    setClockForTests(fakeClock);
    std::string id = sessionOf(post(body("admin", "правильный-пароль")));
    ASSERT_FALSE(id.empty());
    for (int64_t h = 7; h < c.lives * 24; h += 7) {
      fakeNow = Time::fromUnix(1900100000).addHours(h);
      ASSERT_TRUE(getSessionByID(id)) << h;
    }
    fakeNow = Time::fromUnix(1900100000).addHours(c.lives * 24).addSeconds(1);
    EXPECT_FALSE(getSessionByID(id));
  }
  std::scoped_lock lk(stateMu);
  state.Settings.SessionDays = 0;
}
