// The API as the console sees it, against the real binary in demo mode.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "support/client.h"
#include "support/eventually.h"

using namespace zvtest;
namespace fs = std::filesystem;

namespace {

// A wrong password is answered with status 200, so the login tests tell refusals apart by the
// exact body, closing newline included.
const std::string kPanelLockout = R"({"error":"Слишком много попыток. Подождите 15 минут."})"
                                  "\n";
const std::string kPanelWrong = R"({"error":"Неверный логин или пароль"})"
                                "\n";

}  // namespace

// Rows that break several rules at once show which check comes first. An unknown action without a
// session is 404, not 401, and one asked for by GET without the guard header is 404, not 400, so
// the name is looked up before the session, method and header are judged.
TEST(Envelope, StatusesInOrderOfChecks) {
  Panel p;
  std::string sid = p.login();
  struct Case {
    std::string name, method, path;
    std::vector<std::string> headers;
    int status;
    std::string body;
  } cases[] = {
      {"unknown action, no session",
       "POST",
       "/api/nope",
       {"X-Zenivolta: 1"},
       404,
       R"({"error":"нет метода nope"})"},
      {"unknown action with session",
       "GET",
       "/api/sites.nope",
       {"Cookie: " + sid},
       404,
       R"({"error":"нет метода sites.nope"})"},
      {"no session", "POST", "/api/me", {"X-Zenivolta: 1"}, 401, R"({"error":"auth"})"},
      {"stale cookie",
       "POST",
       "/api/me",
       {"X-Zenivolta: 1", "Cookie: zenivolta_sid=00"},
       401,
       R"({"error":"auth"})"},
      {"GET",
       "GET",
       "/api/me",
       {"X-Zenivolta: 1", "Cookie: " + sid},
       400,
       R"({"error":"bad request"})"},
      {"no guard header", "POST", "/api/me", {"Cookie: " + sid}, 400, R"({"error":"bad request"})"},
      {"guard header not 1",
       "POST",
       "/api/me",
       {"X-Zenivolta: true", "Cookie: " + sid},
       400,
       R"({"error":"bad request"})"},
  };
  // The rows are all refusals, from 400 to 404, and each must still be uncacheable JSON. A failed
  // EXPECT does not stop the loop, so c.name says which row broke.
  for (const auto& c : cases) {
    Reply r = p.request(c.method, c.path, "", c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body + "\n") << c.name;
    EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8") << c.name;
    EXPECT_EQ(r.header("cache-control"), "no-store") << c.name;
  }

  Reply me = p.call("me", "{}", sid);
  EXPECT_EQ(me.status, 200);
  // The anchors and the fixed key order pin the whole body. The os text and the unread count may
  // vary, while the version is literal and has to change here together with the panel's.
  EXPECT_TRUE(std::regex_search(
      me.body, std::regex(R"(^\{"data":\{"demo":true,"family":"debian","os":"[^"]+",)"
                          R"("unread":\d+,"user":"admin","version":"0.1.7"\},"ok":true\}\n$)")))
      << me.body;
}

TEST(Login, WrongPasswordThenCookieWithoutSecureOverHTTP) {
  Panel p;
  // The login path refuses GET with 405, whereas the action me answers it with 400.
  Reply get = p.request("GET", "/api/login");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "{\"error\":\"POST\"}\n");

  // A wrong password, an unknown user with the right password and a body that is not JSON get the
  // same answer, so a reply does not tell which part was wrong.
  for (auto body :
       {loginBody("admin", "wrong"), loginBody("root", p.password()), std::string("not json")}) {
    Reply r = p.request("POST", "/api/login", body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kPanelWrong) << body;
    EXPECT_EQ(r.header("set-cookie"), "");
  }
  // Three failures precede this login, fewer than the eight that lead to a lockout in the next
  // test, so the right password is still accepted.
  Reply ok =
      p.request("POST", "/api/login", loginBody("admin", p.password()), {"User-Agent: probe/1"});
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  // regex_match has to cover the whole header, so an added Secure attribute would fail here. Over
  // plain HTTP a browser could refuse such a cookie and the login would not stick.
  EXPECT_TRUE(
      std::regex_match(ok.header("set-cookie"),
                       std::regex("zenivolta_sid=[0-9a-f]{48}; Path=/; HttpOnly; SameSite=Strict")))
      << ok.header("set-cookie");

  std::string visits = readText(p.home() + "/var/visits.jsonl");
  EXPECT_NE(visits.find(R"("user":"root","ip":"127.0.0.1","ua":"","ok":false,"kind":"fail")"),
            std::string::npos)
      << visits;
  EXPECT_NE(
      visits.find(R"("user":"admin","ip":"127.0.0.1","ua":"probe/1","ok":true,"kind":"login")"),
      std::string::npos)
      << visits;
  // Both the root attempt and the good login carried the real password, so a journal that copied
  // the request would be caught here.
  EXPECT_EQ(visits.find(p.password()), std::string::npos);
}

// The limit bites after the eighth failure, not on it: attempts one to eight get the ordinary
// refusal, and the ninth gets the lockout text although its password is right. No cookie may come
// with it.
TEST(Login, NinthAttemptIsLockedOutEvenWithTheRightPassword) {
  Panel p;
  for (int i = 0; i < 8; ++i)
    ASSERT_EQ(p.request("POST", "/api/login", loginBody("admin", "bad")).body, kPanelWrong) << i;
  Reply r = p.request("POST", "/api/login", loginBody("admin", p.password()));
  EXPECT_EQ(r.body, kPanelLockout);
  EXPECT_EQ(r.header("set-cookie"), "");
  // Locked-out attempts are not journaled.
  EXPECT_EQ(count(readText(p.home() + "/var/visits.jsonl"), "\n"), 8u);
}

TEST(Logout, EndsTheSessionAndAlwaysDeletesTheCookie) {
  Panel p;
  std::string sid = p.login();
  ASSERT_EQ(p.call("me", "{}", sid).status, 200);
  Reply out = p.request("POST", "/api/logout", "", {"Cookie: " + sid});
  EXPECT_EQ(out.body, "{\"ok\":true}\n");
  EXPECT_EQ(out.header("set-cookie"), "zenivolta_sid=; Path=/; Max-Age=0");
  // The old cookie is sent again on purpose: the session must be gone on the server, not just
  // dropped by the browser.
  EXPECT_EQ(p.call("me", "{}", sid).status, 401);

  // Without a session, and even by GET, logout gives the same answer and deletes the cookie, but
  // it adds no journal record, hence the single logout line counted below.
  Reply anon = p.request("GET", "/api/logout");
  EXPECT_EQ(anon.body, "{\"ok\":true}\n");
  EXPECT_EQ(anon.header("set-cookie"), "zenivolta_sid=; Path=/; Max-Age=0");
  EXPECT_EQ(count(readText(p.home() + "/var/visits.jsonl"), "\"kind\":\"logout\""), 1u);
}

TEST(Dispatcher, BodyOverSixteenMebibytesIsCutAndFailsToDecode) {
  Panel p;
  std::string sid = p.login();
  // The value alone is 20971520 bytes against a cap of 16777216, so the cut falls inside the
  // string and the JSON never closes. The client sees a decoding error with status 200, not an
  // HTTP error.
  std::string big = R"({"old":")" + std::string(20 << 20, 'a') + R"(","new":"x"})";
  Reply r = p.call("settings.password", big, sid);
  EXPECT_EQ(r.status, 200);
  // rfind with position 0 matches at the very start or not at all, which makes it a prefix check.
  // The decoder's own wording after the prefix is left open.
  EXPECT_EQ(r.body.rfind("{\"error\":\"неверный запрос: ", 0), 0u) << r.body.substr(0, 200);
  // A body just under the cap is read whole.
  std::string fits = R"({"old":"wrong","pad":")" + std::string((16 << 20) - 64, 'a') + R"("})";
  // The JSON around the padding takes 24 bytes, so this body ends 40 bytes below the cap. Getting
  // as far as the password check proves it was decoded, unknown pad field included.
  EXPECT_EQ(p.call("settings.password", fits, sid).body,
            "{\"error\":\"Текущий пароль неверен\"}\n");
}

// The crash becomes an ordinary 200 reply with its text behind a fixed prefix, and the log names
// the action. The me call with the same cookie shows that the server and the session outlived it.
TEST(Dispatcher, CrashInActionIsAnsweredAndTheNextRequestWorks) {
  Panel p;
  std::string sid = p.login();
  Reply r = p.call("test.crash", "{}", sid);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"error\":\"внутренняя ошибка: сбой в тестовом действии\"}\n");
  EXPECT_EQ(p.call("me", "{}", sid).status, 200);
  EXPECT_NE(p.log().find("panic in test.crash: сбой в тестовом действии"), std::string::npos);
}

TEST(Dispatcher, ErrorsAreJournaledAndOnlyNonUserErrorsLogged) {
  Panel p;
  std::string sid = p.login();
  EXPECT_EQ(p.call("test.fail", R"({"name":"n1","domain":"d<1>.example"})", sid).body,
            "{\"error\":\"обычная ошибка\"}\n");
  EXPECT_EQ(p.call("test.fail", R"({"user":"u"})", sid).body,
            "{\"error\":\"Ошибка для пользователя\"}\n");
  std::string log = p.log();
  EXPECT_NE(log.find("api test.fail: обычная ошибка"), std::string::npos) << log;
  // The text meant for the user is kept out of the log but still reaches the operations journal,
  // as checked below.
  EXPECT_EQ(log.find("Ошибка для пользователя"), std::string::npos) << log;

  std::string ops = readText(p.home() + "/var/ops.jsonl");
  EXPECT_TRUE(std::regex_search(
      ops,
      std::regex(
          R"re(\{"time":"[^"]+","user":"admin","ip":"127.0.0.1","action":"Тест: ошибка",)re"
          R"re("object":"d\\u003c1\\u003e.example","status":"error","error":"обычная ошибка","ms":\d+\})re")))
      << ops;
  EXPECT_NE(ops.find(R"("object":"u","status":"error","error":"Ошибка для пользователя")"),
            std::string::npos);
  // Actions without a label leave no trace.
  p.call("jobs.get", R"({"id":"x"})", sid);
  EXPECT_EQ(count(readText(p.home() + "/var/ops.jsonl"), "\n"), 2u);
}

TEST(Dispatcher, MeAnswersWhileSixteenRequestsHangInActions) {
  Panel p;
  std::string sid = p.login();
  // Declared after p and sid, which the tasks use by reference. A future from std::async waits in
  // its destructor, so even when an ASSERT leaves the test early the requests end before the panel
  // is destroyed.
  std::vector<std::future<Reply>> hung;
  for (int i = 0; i < 16; ++i)
    hung.push_back(
        std::async(std::launch::async, [&] { return p.call("test.hang", R"({"ms":4000})", sid); }));
  // Waits until the server itself counts 16 hanging actions; otherwise me might be answered before
  // some of them had started. All the checks up to the timeouts below must fit into the 4000 ms
  // hang.
  ASSERT_TRUE(eventually([&] {
    return p.call("test.hanging", "{}", sid).body == "{\"data\":16,\"ok\":true}\n";
  })) << p.call("test.hanging", "{}", sid).body;
  Reply me = p.call("me", "{}", sid);
  EXPECT_EQ(me.status, 200);
  for (auto& f : hung) {
    // Still hanging when me answered: me did not wait for any of the 16 actions it shared the
    // server with (how fast it answered is the benchmarks' business, not a test's).
    EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }
  for (auto& f : hung) EXPECT_EQ(f.get().body, "{\"data\":\"done\",\"ok\":true}\n");
}

TEST(Password, ChangeChecksOldThenLength) {
  Panel p;
  std::string sid = p.login();
  std::string first = p.password();
  ASSERT_FALSE(first.empty());
  // Both fields are bad here, and the answer names the old password, so that check comes first.
  EXPECT_EQ(p.call("settings.password", R"({"old":"nope","new":"short"})", sid).body,
            "{\"error\":\"Текущий пароль неверен\"}\n");
  // Length is counted in characters, not bytes: this password has 7 characters but 11 bytes in
  // UTF-8 and is refused, while the next one has exactly 8 characters and passes.
  EXPECT_EQ(p.call("settings.password", R"({"old":")" + first + R"(","new":"семь777"})", sid).body,
            "{\"error\":\"Новый пароль — минимум 8 символов\"}\n");
  EXPECT_EQ(p.call("settings.password", R"({"old":")" + first + R"(","new":"пароль12"})", sid).body,
            "{\"data\":null,\"ok\":true}\n");
  // The file holds the generated first password, which no longer opens the panel after the change.
  EXPECT_FALSE(fs::exists(p.home() + "/etc/admin-password"));
  EXPECT_EQ(p.call("me", "{}", sid).status, 200);  // sessions survive the change
  EXPECT_EQ(p.request("POST", "/api/login", loginBody("admin", first)).body, kPanelWrong);
  EXPECT_EQ(p.request("POST", "/api/login", loginBody("admin", "пароль12")).body,
            "{\"ok\":true}\n");

  std::string ops = readText(p.home() + "/var/ops.jsonl");
  // Refused attempts are journaled too: two failures and one success make three. Neither the old
  // nor the new password may appear in the records.
  EXPECT_EQ(count(ops, "\"action\":\"Смена пароля панели\""), 3u);
  EXPECT_EQ(ops.find("пароль12"), std::string::npos);
  EXPECT_EQ(ops.find(first), std::string::npos);
}

TEST(Jobs, ListAndUnknownID) {
  Panel p;
  std::string sid = p.login();
  EXPECT_EQ(p.call("jobs.list", "{}", sid).body, "{\"data\":[],\"ok\":true}\n");
  EXPECT_EQ(p.call("jobs.get", R"({"id":"0123"})", sid).body,
            "{\"error\":\"Задача не найдена\"}\n");
  // A number where a string belongs fails while the request is decoded, before any job is looked
  // up, so the error differs from the one for an unknown id.
  EXPECT_EQ(p.call("jobs.get", R"({"id":7})", sid).body.rfind("{\"error\":\"неверный запрос: ", 0),
            0u);
}

TEST(Console, CacheRulesAndFrameHeaders) {
  Panel p;
  // Paths without a file of their own split two ways: /missing.js is a plain 404, while /sites and
  // even /app.js.map.txt get the console's page with status 200.
  struct Case {
    std::string path;
    int status;
    std::string cache, type;
  } cases[] = {
      {"/app.js", 200, "no-cache", "text/javascript; charset=utf-8"},
      {"/logo.svg", 200, "no-cache", "image/svg+xml"},
      {"/vendor/xterm.js", 200, "no-cache", "text/javascript; charset=utf-8"},
      {"/missing.js", 404, "no-cache", "text/plain; charset=utf-8"},
      {"/", 200, "no-cache", "text/html; charset=utf-8"},
      {"/sites", 200, "no-cache", "text/html; charset=utf-8"},
      {"/app.js.map.txt", 200, "no-cache", "text/html; charset=utf-8"},
  };
  std::string index;
  for (const auto& c : cases) {
    Reply r = p.request("GET", c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.header("cache-control"), c.cache) << c.path;
    EXPECT_EQ(r.header("content-type"), c.type) << c.path;
    EXPECT_EQ(r.header("x-frame-options"), "SAMEORIGIN") << c.path;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << c.path;
    // The row for / has to stay ahead of the other HTML rows, because they are compared with the
    // body saved here.
    if (c.path == "/") index = r.body;
    if (c.type.starts_with("text/html")) EXPECT_EQ(r.body, index) << c.path;
  }
  EXPECT_NE(index.find("<html"), std::string::npos);
  Reply head = p.request("HEAD", "/");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // HEAD sends no body yet announces the length that GET would deliver.
  EXPECT_EQ(head.header("content-length"), std::to_string(index.size()));
}

// Console files go out gzipped to clients that take it, each encoding with its own strong
// ETag, and an unchanged file costs a bodiless 304.
TEST(Console, GzipAndValidators) {
  Panel p;
  for (std::string path : {"/app.js", "/", "/vendor/xterm.js"}) {
    Reply plain = p.request("GET", path);
    // The client lists br first and gives gzip a lower weight; the answer is still gzip.
    Reply packed = p.request("GET", path, "", {"Accept-Encoding: br, gzip;q=0.8"});
    ASSERT_EQ(plain.status, 200) << path;
    ASSERT_EQ(packed.status, 200) << path;
    EXPECT_EQ(plain.header("content-encoding"), "") << path;
    EXPECT_EQ(packed.header("content-encoding"), "gzip") << path;
    EXPECT_EQ(packed.header("vary"), "Accept-Encoding") << path;
    EXPECT_EQ(packed.body.substr(0, 2), "\x1f\x8b") << path;
    EXPECT_LT(packed.body.size(), plain.body.size()) << path;
    std::string tag = plain.header("etag"), gzTag = packed.header("etag");
    // A tag is 32 characters between two quotes. The gzip tag keeps the first 33, that is
    // everything but the closing quote, and then adds -gz and the quote.
    EXPECT_EQ(tag.size(), 34u) << tag;
    EXPECT_EQ(gzTag, tag.substr(0, 33) + "-gz\"") << path;

    // If-None-Match must be the last header of each row, since the loop reads back() to work out
    // which tag a 304 should carry. A list, a weak W/ form and * all count as matches, and
    // gzip;q=0 refuses gzip, so the plain tag applies.
    struct Case {
      std::vector<std::string> headers;
      int status;
    } cases[] = {
        {{"If-None-Match: " + tag}, 304},
        {{"If-None-Match: \"other\", W/" + tag}, 304},
        {{"If-None-Match: *"}, 304},
        {{"Accept-Encoding: gzip", "If-None-Match: " + gzTag}, 304},
        // The gzip body's validator does not stand for the plain body, nor the other way round.
        {{"If-None-Match: " + gzTag}, 200},
        {{"Accept-Encoding: gzip", "If-None-Match: " + tag}, 200},
        {{"Accept-Encoding: gzip;q=0", "If-None-Match: " + tag}, 304},
        {{"If-None-Match: \"0123\""}, 200},
    };
    for (const auto& c : cases) {
      Reply r = p.request("GET", path, "", c.headers);
      EXPECT_EQ(r.status, c.status) << path << " " << c.headers.back();
      if (c.status == 304) {
        EXPECT_EQ(r.body, "") << path;
        EXPECT_EQ(r.header("etag"),
                  c.headers.back().find(gzTag) != std::string::npos ? gzTag : tag);
      }
    }
  }
  Reply logo = p.request("GET", "/logo.svg", "", {"Accept-Encoding: gzip"});
  EXPECT_EQ(logo.status, 200);
  EXPECT_NE(logo.header("etag"), "");
}

TEST(Console, PhpMyAdminNeedsALogin) {
  Panel p;
  Reply r = p.request("GET", "/phpmyadmin/");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("location"), "/#/login");
  std::string sid = p.login();
  // Logged in, the answer is a temporary link instead of the login page.
  Reply in = p.request("GET", "/phpmyadmin/", "", {"Cookie: " + sid});
  // Both answers are 302, so the location alone tells a logged-in visitor from an anonymous one.
  EXPECT_EQ(in.status, 302);
  EXPECT_NE(in.header("location"), "/#/login");
  // Plain HTTP makes no certificate.
  EXPECT_FALSE(fs::exists(p.home() + "/etc/panel.crt"));
}

TEST(TLS, SecureCookieAndAPIOverHTTPS) {
  Panel p(true);
  std::string raw;
  Reply ok = p.request("POST", "/api/login", loginBody("admin", p.password()));
  EXPECT_TRUE(std::regex_match(
      ok.header("set-cookie"),
      std::regex("zenivolta_sid=[0-9a-f]{48}; Path=/; HttpOnly; Secure; SameSite=Strict")))
      << ok.header("set-cookie");
  // Cutting at the first semicolon leaves the name=value pair, which is the form a Cookie header
  // takes.
  std::string sid = ok.header("set-cookie").substr(0, ok.header("set-cookie").find(';'));
  EXPECT_EQ(p.call("me", "{}", sid).status, 200);
  EXPECT_TRUE(fs::exists(p.home() + "/etc/panel.crt"));
}

TEST(Start, FirstPasswordGoesToAFileNotTheLog) {
  Panel p;
  std::string pass = p.password();
  EXPECT_TRUE(std::regex_match(pass, std::regex("[0-9a-f]{16}"))) << pass;
  // The mask drops special bits such as setuid, and the rest must be exactly 0600: the owner reads
  // and writes, nobody else has access.
  EXPECT_EQ(fs::status(p.home() + "/etc/admin-password").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::string log = p.log();
  EXPECT_EQ(count(log, "Создан пароль администратора: admin (пароль в файле "), 1u) << log;
  EXPECT_EQ(log.find(pass), std::string::npos);
}
