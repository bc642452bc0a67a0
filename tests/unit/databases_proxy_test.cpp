// The phpMyAdmin sign-on proxy with a fake clock and a fake internal server: sessions, links,
// what is forwarded and what comes back.
#include <gtest/gtest.h>

#include <optional>

#include "api/sessions.h"
#include "core/locks.h"
#include "databases/proxy.h"

using namespace zv;
using Clock = std::chrono::system_clock;

namespace {

// Sends hand-built requests through the handler from newPMAProxy() and checks both the answer and
// what reached the internal server. A test usually takes a link with link(), then calls send() on
// paths below it. The handler reads the clock, the upstream call and the key through lambdas, so a
// test can change now or upstream between requests. The session map is global and is refilled
// before each test. PMALinks and rewriteSetCookie() are also tested directly, without the handler.
class PMAProxy : public ::testing::Test {
 protected:
  Clock::time_point now = Clock::now();
  // Empty means the last request never reached the internal server. send() resets it, so it can't
  // hold an earlier request.
  std::optional<UpstreamRequest> seen;
  std::function<Result<UpstreamResponse>(const UpstreamRequest&)> upstream =
      [](const UpstreamRequest&) -> Result<UpstreamResponse> { return UpstreamResponse{200}; };
  Handler proxy;

  void SetUp() override {
    {
      // The map is shared by the whole process, so it is cleared under its mutex; the inner scope
      // releases the lock before the handler is built.
      std::scoped_lock lk(sessionsMu);
      sessions.clear();
      // Both sessions belong to admin, so a link refused to sidB can't be explained by a different
      // user.
      sessions["sidA"] = Session{"admin", "192.0.2.1", Time::now().addHours(8)};
      sessions["sidB"] = Session{"admin", "192.0.2.2", Time::now().addHours(8)};
    }
    proxy = newPMAProxy([this] { return now; },
                        [this](const UpstreamRequest& r) {
                          // Recorded before upstream runs, so a failing upstream still leaves the
                          // request to inspect.
                          seen = r;
                          return upstream(r);
                        },
                        [] { return std::string("proxy-key"); });
  }

  HttpResponse send(const std::string& method, const std::string& path,
                    const std::string& sid = "sidA", Headers extra = {}, bool tls = true) {
    HttpRequest r;
    r.method = method;
    // "/phpmyadmin/a?b=1" gives path "/phpmyadmin/a" and query "b=1", while target keeps the whole
    // string. Without a "?" find returns npos, and substr(0, npos) is the full path.
    auto q = path.find('?');
    r.path = path.substr(0, q);
    r.query = q == std::string::npos ? "" : path.substr(q + 1);
    r.target = path;
    r.tls = tls;
    r.remoteAddr = "192.0.2.1";
    r.headers = {{"Host", "panel.example.com:3333"}};
    // The panel's cookie sits between two others, so removing it must leave both neighbours
    // intact. An empty sid sends no Cookie header at all.
    if (!sid.empty()) r.headers.emplace_back("Cookie", "pmaUser=1; zenivolta_sid=" + sid + "; x=2");
    for (auto& h : extra) r.headers.push_back(h);
    HttpResponse w;
    seen.reset();
    proxy(r, w);
    return w;
  }

  // A fresh link of session sid: "/phpmyadmin/<token>/".
  std::string link(const std::string& sid = "sidA") {
    HttpResponse w = send("GET", "/phpmyadmin/", sid);
    EXPECT_EQ(w.status, 302);
    return w.get("Location");
  }
  // Names match in any case, and repeated headers are joined with "|". Comparing with a single
  // value therefore also proves that there is no second copy; an absent header gives "".
  static std::string header(const Headers& h, const std::string& name) {
    std::string out;
    for (const auto& [k, v] : h)
      if (strcasecmp(k.c_str(), name.c_str()) == 0) out += (out.empty() ? "" : "|") + v;
    return out;
  }
};

// Foreign, expired, malformed and unknown links get this same text, so the answer doesn't tell
// which case it was.
const char* kBadLink =
    "Ссылка недействительна или истекла. Откройте phpMyAdmin из панели ещё раз.\n";

}  // namespace

TEST_F(PMAProxy, SessionIsRequired) {
  for (std::string sid : {"", "forged"}) {
    HttpResponse w = send("GET", "/phpmyadmin/", sid);
    EXPECT_EQ(w.status, 302);
    EXPECT_EQ(w.get("Location"), "/#/login");
    EXPECT_EQ(w.get("Cache-Control"), "no-store");
  }
  std::string l = link();
  // A link alone is nothing without the session that made it.
  HttpResponse w = send("GET", l + "index.php", "");
  EXPECT_EQ(w.status, 302);
  EXPECT_FALSE(seen);
}

TEST_F(PMAProxy, LinksAreTiedToTheirSessionAndExpire) {
  std::string l = link();
  ASSERT_TRUE(l.starts_with("/phpmyadmin/"));
  // "/phpmyadmin/" is 12 characters and the closing slash one more: a link of 77 characters leaves
  // 77 - 13 = 64 for the token.
  std::string token = l.substr(12, l.size() - 13);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(link(), l);  // every visit makes a new one

  EXPECT_EQ(send("GET", l).status, 200);
  // sidB is a live session, so it gets 404 for the link and not the redirect to the login page.
  HttpResponse other = send("GET", l + "index.php", "sidB");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, kBadLink);

  now += std::chrono::minutes(59);
  EXPECT_EQ(send("GET", l + "index.php").status, 200);  // use does not extend it
  // 59 + 2 = 61 minutes since creation but only 2 since the last use. The sessions last eight
  // hours, so it is the link that has run out.
  now += std::chrono::minutes(2);
  HttpResponse late = send("GET", l + "index.php");
  EXPECT_EQ(late.status, 404);
  EXPECT_EQ(late.body, kBadLink);
  EXPECT_FALSE(seen);

  // In order: no closing slash, a well-formed token nobody created, one digit short, and far too
  // short.
  for (std::string bad : {"/phpmyadmin/" + token, "/phpmyadmin/" + std::string(64, 'a') + "/",
                          "/phpmyadmin/" + token.substr(0, 63) + "/", std::string("/phpmyadmin/x")})
    EXPECT_EQ(send("GET", bad).body, kBadLink) << bad;
}

TEST_F(PMAProxy, OnlyGetMakesALink) {
  // This holds for the bare address only; below a link, POST is forwarded. HEAD is refused too,
  // since the request would create a link.
  for (std::string m : {"POST", "PUT", "DELETE", "HEAD"}) {
    HttpResponse w = send(m, "/phpmyadmin/");
    EXPECT_EQ(w.status, 405) << m;
    EXPECT_TRUE(w.body.empty());
  }
}

TEST_F(PMAProxy, OldestLinkGoesWhenFull) {
  PMALinks links;
  auto t0 = Clock::now();
  std::string first = links.create("s", t0);
  // With first already stored, 255 more reach the limit of 256. The one-second steps make first
  // strictly the oldest.
  for (int i = 1; i < 256; ++i) links.create("s", t0 + std::chrono::seconds(i));
  EXPECT_EQ(links.size(), 256u);
  // At 300 seconds nothing has expired, so the next create() has to evict by age.
  EXPECT_TRUE(links.valid(first, "s", t0 + std::chrono::seconds(300)));
  std::string last = links.create("s", t0 + std::chrono::seconds(300));
  EXPECT_EQ(links.size(), 256u);
  EXPECT_FALSE(links.valid(first, "s", t0 + std::chrono::seconds(300)));
  EXPECT_TRUE(links.valid(last, "s", t0 + std::chrono::seconds(300)));
  // Expired ones are pruned first.
  links.create("s", t0 + std::chrono::hours(2));
  // The newest earlier link was made at 300 seconds, so after two hours all 256 are expired and
  // only the new one remains.
  EXPECT_EQ(links.size(), 1u);
}

TEST_F(PMAProxy, ForwardsWithoutThePanelSessionOrSpoofedHeaders) {
  std::string l = link();
  // The proxy sets the first three headers itself. If it added its value beside the client's,
  // header() would show "guess|proxy-key".
  HttpResponse w = send("POST", l + "index.php?route=/sql&db=a%20b", "sidA",
                        {{"X-Zenivolta-Pma-Key", "guess"},
                         {"X-Zenivolta-Pma-Url", "https://evil.example/"},
                         {"X-Forwarded-For", "10.0.0.1"},
                         {"Connection", "keep-alive, X-Secret"},
                         {"Accept-Language", "ru"}});
  ASSERT_TRUE(seen);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(seen->method, "POST");
  // The token is cut out of the path, while the query passes unchanged: %20 is not decoded.
  EXPECT_EQ(seen->target, "/phpmyadmin/index.php?route=/sql&db=a%20b");
  EXPECT_EQ(header(seen->headers, "Host"), "panel.example.com:3333");
  EXPECT_EQ(header(seen->headers, "Cookie"), "pmaUser=1; x=2");
  EXPECT_EQ(header(seen->headers, "X-Zenivolta-Pma-Key"), "proxy-key");
  // The public address is built from the scheme, the Host header and the link, token included.
  EXPECT_EQ(header(seen->headers, "X-Zenivolta-Pma-Url"), "https://panel.example.com:3333" + l);
  EXPECT_EQ(header(seen->headers, "X-Forwarded-For"), "192.0.2.1");
  EXPECT_EQ(header(seen->headers, "X-Forwarded-Proto"), "https");
  EXPECT_EQ(header(seen->headers, "X-Forwarded-Host"), "panel.example.com:3333");
  EXPECT_EQ(header(seen->headers, "Connection"), "");
  EXPECT_EQ(header(seen->headers, "Accept-Language"), "ru");

  send("GET", l, "sidA", {}, false);
  EXPECT_EQ(header(seen->headers, "X-Zenivolta-Pma-Url"), "http://panel.example.com:3333" + l);
}

TEST_F(PMAProxy, HostilePathsAndHostsAreRefused) {
  std::string l = link();
  // Covers plain and percent-encoded dot segments in both letter cases, backslashes, and encoded
  // NUL and line breaks. The link is valid, so the 400 comes from the rest of the path.
  for (std::string rest : {"../index.php", "a/../../etc/passwd", "%2e%2e/x", "a/%2E%2e/b",
                           "a\\..\\b", "a%00b", "a%0d%0aX: y", "./index.php"}) {
    HttpResponse w = send("GET", l + rest);
    EXPECT_EQ(w.status, 400) << rest;
    EXPECT_FALSE(seen) << rest;
  }
  // Built by hand because send() fixes the Host header.
  HttpRequest r;
  r.method = "GET";
  r.path = l + "index.php";
  r.headers = {{"Host", "evil.example/'><script>"}, {"Cookie", "zenivolta_sid=sidA"}};
  HttpResponse w;
  proxy(r, w);
  EXPECT_EQ(w.status, 400);
}

TEST_F(PMAProxy, AnswersAreRewritten) {
  std::string l = link();
  upstream = [](const UpstreamRequest&) -> Result<UpstreamResponse> {
    return UpstreamResponse{
        302,
        {{"Location", "/phpmyadmin/index.php?route=/"},
         {"Set-Cookie",
          "phpMyAdmin=abc; path=/phpmyadmin/; domain=x.example; secure; HttpOnly; SameSite=Strict"},
         {"Set-Cookie", "zenivolta_sid=stolen; path=/"},
         {"Cache-Control", "private, max-age=10800"},
         {"X-Frame-Options", "DENY"},
         {"Transfer-Encoding", "chunked"}},
        "moved"};
  };
  HttpResponse w = send("GET", l + "index.php");
  EXPECT_EQ(w.status, 302);
  EXPECT_EQ(w.get("Location"), l + "index.php?route=/");
  EXPECT_EQ(w.get("Cache-Control"), "no-store");
  EXPECT_EQ(w.get("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(w.get("X-Frame-Options"), "DENY");
  EXPECT_EQ(w.get("Transfer-Encoding"), "");
  // Path, domain and secure are dropped and the proxy's own Path and Secure appended. The
  // upstream's zenivolta_sid is removed; otherwise it would follow after a "|".
  EXPECT_EQ(header(w.headers, "Set-Cookie"),
            "phpMyAdmin=abc; HttpOnly; SameSite=Strict; Path=" + l + "; Secure");
  EXPECT_EQ(w.body, "moved");

  // Already prefixed: left alone. Over plain HTTP the cookie loses Secure or logins loop.
  upstream = [l](const UpstreamRequest&) -> Result<UpstreamResponse> {
    return UpstreamResponse{302, {{"Location", l + "x.php"}, {"Set-Cookie", "a=1; Secure"}}, ""};
  };
  w = send("GET", l, "sidA", {}, false);
  EXPECT_EQ(w.get("Location"), l + "x.php");
  EXPECT_EQ(w.get("Set-Cookie"), "a=1; Path=" + l);
}

TEST_F(PMAProxy, UnreachableInternalServer) {
  std::string l = link();
  upstream = [](const UpstreamRequest&) -> Result<UpstreamResponse> {
    return fail("phpMyAdmin: Connection refused");
  };
  HttpResponse w = send("GET", l + "index.php");
  EXPECT_EQ(w.status, 502);
  // An upstream 502 has its page replaced by the installation hint, and the charset is added
  // because the hint is Cyrillic UTF-8.
  upstream = [](const UpstreamRequest&) -> Result<UpstreamResponse> {
    return UpstreamResponse{502, {{"Content-Type", "text/html"}}, "<center>nginx</center>"};
  };
  w = send("GET", l + "index.php");
  EXPECT_EQ(w.status, 502);
  EXPECT_EQ(w.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(
      w.body,
      "<p>phpMyAdmin не установлен или не запущен. Установите его в разделе «Базы данных».</p>");
}

TEST(PMACookies, Rewrite) {
  // An empty result means the cookie is not passed on; the same goes for a blank name.
  EXPECT_EQ(rewriteSetCookie("zenivolta_sid=x", "/p/t/", true), "");
  EXPECT_EQ(rewriteSetCookie(" =x", "/p/t/", true), "");
  // The comma inside expires doesn't split the cookie, and the other attributes keep their order.
  // With false no Secure is added.
  EXPECT_EQ(rewriteSetCookie("pma_lang=ru; expires=Wed, 13 Jan 2027 00:00:00 GMT; Max-Age=2592000",
                             "/p/t/", false),
            "pma_lang=ru; expires=Wed, 13 Jan 2027 00:00:00 GMT; Max-Age=2592000; Path=/p/t/");
}
