// The sign-on proxy. The browser never talks to phpMyAdmin directly: every request needs the
// panel session and an unexpired link made by that same session; the internal server refuses
// anything that does not carry the proxy's key.
#include "databases/proxy.h"

#include <strings.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "api/sessions.h"
#include "core/names.h"
#include "databases/pma.h"

namespace zv {

namespace {

constexpr const char* kBadLink =
    "Ссылка недействительна или истекла. Откройте phpMyAdmin из панели ещё раз.";
constexpr const char* kDown =
    "<p>phpMyAdmin не установлен или не запущен. Установите его в разделе «Базы данных».</p>";
// 256 << 20 is 268435456 bytes. It bounds the browser's request body here and the answer's body in
// defaultPMATransport.
constexpr uint64_t kBodyMax = 256ull << 20;  // the internal server's client_max_body_size

// Compares without regard to ASCII case, as header names require. Lengths are checked first
// because strncasecmp reads a.size() characters from both, and a view need not end in a zero byte.
bool same(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The shape randToken(32) gives a link: 64 lower-case hex digits.
bool isToken(std::string_view t) {
  return t.size() == 64 && std::all_of(t.begin(), t.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A remainder whose decoded form climbs out (".." segments), or holds backslashes or control
// characters, is refused here instead of trusting the internal server to resolve it.
bool safeRemainder(std::string_view rest) {
  // Decodes once, then checks the segments of the result, so "%2e%2e/x" is caught as "../x" and
  // "a%2f..%2fb" as "a/../b". An incomplete escape such as a final "%2" stays as plain characters.
  std::string dec;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '%' && i + 2 < rest.size() && hexVal(rest[i + 1]) >= 0 && hexVal(rest[i + 2]) >= 0) {
      c = char(hexVal(rest[i + 1]) * 16 + hexVal(rest[i + 2]));
      i += 2;
    }
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\') return false;
    dec += c;
  }
  size_t start = 0;
  // The bound includes dec.size() because a trailing slash leaves one empty last segment. Empty
  // segments pass, and so does an empty remainder, which is the link's start page.
  while (start <= dec.size()) {
    size_t end = dec.find('/', start);
    std::string_view seg = std::string_view(dec).substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    if (seg == "." || seg == "..") return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return true;
}

// The host is copied into the address phpMyAdmin builds its links from, so only characters of
// names, IPv4 and bracketed IPv6 addresses and a port are let through.
bool validHost(std::string_view h) {
  return !h.empty() && h.size() <= 255 && std::all_of(h.begin(), h.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' ||
           c == '[' || c == ']';
  });
}

// Applied in both directions. Content-Length and Transfer-Encoding are here because bodies are
// read whole and sent on with framing worked out anew.
bool hopByHop(std::string_view n) {
  for (const char* h :
       {"Connection", "Keep-Alive", "Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization",
        "TE", "Trailer", "Transfer-Encoding", "Upgrade", "Content-Length", "Expect"})
    if (same(n, h)) return true;
  return false;
}

// Headers a browser could send to pass itself off as the proxy or to mislead phpMyAdmin.
bool spoofable(std::string_view n) {
  // Matches the prefix in any letter case. Host and Cookie are dropped as well because the handler
  // adds its own filtered versions; keeping both would send them twice.
  auto starts = [&](std::string_view p) {
    return n.size() >= p.size() && same(n.substr(0, p.size()), p);
  };
  return starts("X-Zenivolta-") || starts("X-Forwarded-") || same(n, "Forwarded") ||
         same(n, "X-Real-IP") || same(n, "Host") || same(n, "Cookie");
}

// The browser's cookies without the panel's session.
std::string cookiesWithoutSession(const HttpRequest& r) {
  // Several Cookie headers are merged into one: "a=1; b=2" and "c=3" become "a=1; b=2; c=3". The
  // panel's session is left out so that phpMyAdmin never receives it.
  std::string out;
  for (const auto& [k, v] : r.headers) {
    if (!same(k, "Cookie")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view part = trimmed(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      if (part.empty()) continue;
      std::string_view name = trimmed(part.substr(0, part.find('=')));
      if (name == kSessionCookie) continue;
      if (!out.empty()) out += "; ";
      out += part;
    }
  }
  return out;
}

// One answer for a malformed, unknown, expired or foreign token, so the reply does not tell which
// it was.
void notFound(HttpResponse& w) {
  w.status = 404;
  w.set("Content-Type", "text/plain; charset=utf-8");
  w.set("X-Content-Type-Options", "nosniff");
  w.body = std::string(kBadLink) + "\n";
}

}  // namespace

std::string PMALinks::create(const std::string& session,
                             std::chrono::system_clock::time_point now) {
  std::string token = randToken(32);
  std::scoped_lock lk(mu_);
  // Expired links go first, so a live one is dropped only when the table is still full. Then the
  // link nearest its expiry goes, leaving room for the new one.
  std::erase_if(links_, [&](const auto& kv) { return kv.second.expires <= now; });
  while (links_.size() >= kMax) {
    auto first = std::min_element(links_.begin(), links_.end(), [](const auto& a, const auto& b) {
      return a.second.expires < b.second.expires;
    });
    links_.erase(first);
  }
  links_[token] = Link{session, now + kLife};
  return token;
}

// A token works only with the session that created it. Use does not extend its life, and at the
// exact moment of expiry it is already invalid, in agreement with the sweep in create.
bool PMALinks::valid(const std::string& token, const std::string& session,
                     std::chrono::system_clock::time_point now) {
  std::scoped_lock lk(mu_);
  auto it = links_.find(token);
  return it != links_.end() && it->second.session == session && now < it->second.expires;
}

// May count expired links too: they are removed only when create runs.
size_t PMALinks::size() {
  std::scoped_lock lk(mu_);
  return links_.size();
}

// Ties a cookie to one link's path. Without TLS and with prefix "/phpmyadmin/T/", "a=1; Path=/;
// Secure; HttpOnly" becomes "a=1; HttpOnly; Path=/phpmyadmin/T/". An empty result tells the caller
// to drop the cookie, as happens to one named like the panel's session, which would otherwise
// overwrite it.
std::string rewriteSetCookie(const std::string& value, const std::string& prefix, bool tls) {
  std::string_view v = value;
  auto semi = v.find(';');
  std::string_view pair = trimmed(v.substr(0, semi));
  std::string_view name = trimmed(pair.substr(0, pair.find('=')));
  if (name.empty() || name == kSessionCookie) return "";
  std::string out(pair);
  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : v.substr(semi + 1);
  while (!rest.empty()) {
    auto s = rest.find(';');
    std::string_view attr = trimmed(rest.substr(0, s));
    rest = s == std::string_view::npos ? std::string_view{} : rest.substr(s + 1);
    std::string_view an = trimmed(attr.substr(0, attr.find('=')));
    if (attr.empty() || same(an, "Path") || same(an, "Domain") || same(an, "Secure")) continue;
    out += "; ";
    out += attr;
  }
  out += "; Path=" + prefix;
  if (tls) out += "; Secure";
  return out;
}

Handler newPMAProxy(PMAClock clock, PMATransport transport, std::function<std::string()> key) {
  // Shared ownership lets copies of the handler use one link table.
  auto links = std::make_shared<PMALinks>();
  return [links, clock = std::move(clock), transport = std::move(transport), key = std::move(key)](
             HttpRequest& r, HttpResponse& w) {
    // Set before any check, so refusals carry them too. The token is part of the address, and
    // no-referrer keeps it out of the Referer header sent to other sites.
    w.set("Cache-Control", "no-store");
    w.set("Referrer-Policy", "no-referrer");
    w.set("X-Frame-Options", "SAMEORIGIN");
    const std::string sid = r.cookie(kSessionCookie).value_or("");
    if (sid.empty() || !getSessionByID(sid)) {
      w.status = 302;
      w.set("Location", "/#/login");
      return;
    }
    constexpr std::string_view base = "/phpmyadmin/";
    // The bare address makes a new link for this session and redirects to it; the requests that
    // follow carry the token in their path.
    if (r.path == base) {
      if (r.method != "GET") {
        w.status = 405;
        return;
      }
      w.status = 302;
      w.set("Location", std::string(base) + links->create(sid, clock()) + "/");
      return;
    }
    // Relies on being routed only paths that begin with base: the prefix is cut off here without
    // being compared.
    std::string_view rest = std::string_view(r.path).substr(base.size());
    auto slash = rest.find('/');
    const std::string token(rest.substr(0, slash));
    if (slash == std::string_view::npos || !isToken(token) || !links->valid(token, sid, clock()))
      return notFound(w);
    const std::string remainder(rest.substr(slash + 1));
    const std::string host = r.header("Host");
    if (!safeRemainder(remainder) || !validHost(host)) return httpError(w, 400, "bad request");

    const std::string prefix = std::string(base) + token + "/";
    const std::string scheme = r.tls ? "https" : "http";
    UpstreamRequest up;
    up.method = r.method;
    // The token is taken out: "/phpmyadmin/T/index.php" with query "x=1" is sent on as
    // "/phpmyadmin/index.php?x=1".
    up.target = std::string(base) + remainder + (r.query.empty() ? "" : "?" + r.query);
    up.headers.emplace_back("Host", host);
    for (const auto& [k, v] : r.headers)
      if (!hopByHop(k) && !spoofable(k)) up.headers.emplace_back(k, v);
    if (std::string c = cookiesWithoutSession(r); !c.empty()) up.headers.emplace_back("Cookie", c);
    up.headers.emplace_back("X-Forwarded-For", r.remoteAddr);
    up.headers.emplace_back("X-Forwarded-Host", host);
    up.headers.emplace_back("X-Forwarded-Proto", scheme);
    up.headers.emplace_back("X-Zenivolta-Pma-Url", scheme + "://" + host + prefix);
    // Asked for on each request, so a key replaced by an installation or upgrade takes effect
    // without rebuilding the handler.
    up.headers.emplace_back("X-Zenivolta-Pma-Key", key());
    up.body = r.readAll(kBodyMax);
    if (up.body.size() > kBodyMax) return httpError(w, 413, "request too large");

    auto res = transport(up);
    // The internal server up but its PHP pool gone answers 502/504: for the user that is the
    // same as phpMyAdmin not running.
    if (!res || res->status == 502 || res->status == 504) {
      w.status = 502;
      w.set("Content-Type", "text/html; charset=utf-8");
      w.body = kDown;
      return;
    }
    w.status = res->status;
    bool ownFrame = false;
    for (auto& [k, v] : res->headers) {
      // The panel's own Cache-Control and Referrer-Policy, set at the top, win over phpMyAdmin's.
      if (hopByHop(k) || same(k, "Cache-Control") || same(k, "Referrer-Policy")) continue;
      if (same(k, "Set-Cookie")) {
        if (std::string c = rewriteSetCookie(v, prefix, r.tls); !c.empty()) w.add("Set-Cookie", c);
        continue;
      }
      // A redirect to "/phpmyadmin/index.php" becomes "/phpmyadmin/T/index.php", or it would
      // arrive without a valid token. One that already has the prefix is left alone.
      if (same(k, "Location") && v.starts_with(base) && !v.starts_with(prefix))
        v = prefix + v.substr(base.size());
      // The first value from phpMyAdmin replaces the default set above and repeats are dropped, so
      // the browser sees a single header.
      if (same(k, "X-Frame-Options")) {
        if (!ownFrame) w.set("X-Frame-Options", v);
        ownFrame = true;
        continue;
      }
      w.add(k, v);
    }
    w.body = std::move(res->body);
  };
}

PMATransport defaultPMATransport(int port) {
  return [port](const UpstreamRequest& in) -> Result<UpstreamResponse> {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    namespace http = beast::http;
    // Each call has its own context and connection and blocks until the exchange ends, so calls
    // share no state.
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    http::request<http::string_body> req;
    req.method_string(in.method);
    req.target(in.target);
    req.version(11);
    for (const auto& [k, v] : in.headers) req.insert(k, v);
    req.keep_alive(false);
    req.body() = in.body;
    // Must follow the body assignment: it derives Content-Length from the body.
    req.prepare_payload();
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    // Beast's default limit for a response body is far smaller and would cut off large exports.
    parser.body_limit(kBodyMax);
    parser.header_limit(64 * 1024);
    // An answer to HEAD may state a length but has no body; without this the parser would wait for
    // bytes that never come.
    if (in.method == "HEAD") parser.skip(true);
    beast::error_code result;
    const asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    // Deadlines work only on asynchronous operations: connecting may take 5 s, the whole
    // exchange 15 minutes (large imports and exports).
    stream.expires_after(std::chrono::seconds(5));
    // Connect, write and read start one another only on success, so result holds the error that
    // stopped the chain. The handlers may capture locals by reference because ioc.run() below
    // returns only after the last of them has finished.
    stream.async_connect(ep, [&](beast::error_code ec) {
      if (ec) return void(result = ec);
      stream.expires_after(std::chrono::minutes(15));
      http::async_write(stream, req, [&](beast::error_code ec, size_t) {
        if (ec) return void(result = ec);
        http::async_read(stream, buf, parser, [&](beast::error_code ec, size_t) { result = ec; });
      });
    });
    ioc.run();
    // Only transport failures end here. An HTTP error status counts as an answer and is left to
    // the handler to judge.
    if (result) return fail("phpMyAdmin: " + result.message());
    UpstreamResponse out;
    auto& m = parser.get();
    out.status = int(m.result_int());
    // Repeated fields are visited one by one, so several Set-Cookie headers stay separate.
    for (const auto& f : m)
      out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    out.body = std::move(m.body());
    return out;
  };
}

}  // namespace zv
