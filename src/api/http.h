// Plain request/response handlers for the routes that are not JSON actions (login, console
// files, downloads, uploads, proxies). The server owns the sockets; handlers see these structs.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/api.h"

namespace zv {

inline constexpr uint64_t kMaxRequestBody = 2147483648ull;  // 2 GiB, every route

struct HttpRequest {
  std::string method;  // "GET", "POST" ...
  std::string target;  // as sent: path and query
  std::string path;    // without the query
  std::string query;   // after "?", without it
  std::vector<std::pair<std::string, std::string>> headers;
  std::string remoteAddr;  // host part of the peer address (IPv4-mapped peers in IPv4 form)
  bool tls = false;

  // Streams the body: up to n bytes into buf, 0 at its end. A body beyond 2 GiB or a broken
  // connection ends it early with -1. Blocking; handlers run off the I/O thread.
  std::function<int64_t(char* buf, size_t n)> readBody;

  // Case-insensitive; "" when absent.
  std::string header(std::string_view name) const;
  std::optional<std::string> cookie(std::string_view name) const;
  // Reads the body in 32 KiB steps until its end, a read error, or as soon as more than
  // `limit` bytes were read (what was read is kept).
  std::string readAll(uint64_t limit);
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Instead of body: bytes that live as long as the process (the embedded console files), sent
  // without a copy, so that a client that never reads costs no memory of its own.
  std::string_view staticBody;
  // When set, the file at this real path is streamed as the body instead (downloads): from
  // fileOffset, fileLength bytes (to its end when unset).
  std::string file;
  uint64_t fileOffset = 0;
  std::optional<uint64_t> fileLength;
  // Runs once the answer was written or given up (a temporary download is removed here).
  std::function<void()> after;
  // Or a file the handler opened itself (so nothing can swap it between its checks and the
  // answer): read from this descriptor instead of `file`; the server closes it.
  int fileFd = -1;
  // The answer is held back this long before it is sent, on a timer rather than a thread (the
  // delay after a failed login).
  std::chrono::milliseconds delay{0};

  void set(std::string_view name, std::string value);  // replaces
  void add(std::string_view name, std::string value);  // appends (Set-Cookie)
  std::string get(std::string_view name) const;
};

using Handler = std::function<void(HttpRequest&, HttpResponse&)>;

// Longest registered prefix wins; a pattern ending in "/" matches everything under it, any
// other pattern only that exact path. `quick` handlers never block and run on the I/O thread;
// all others run on worker threads so that a slow one never stalls other connections.
void handle(const std::string& pattern, Handler h, bool quick = false);
// A worker route whose handlers run on a small pool of their own: a flood of them (logins,
// each a bcrypt comparison) can neither take the workers actions need nor run without bound.
void handleApart(const std::string& pattern, Handler h);

// Every registered pattern, HTTP and WebSocket alike (for the test that walks all of them).
std::vector<std::string> routePatterns();

// An optional fast path of a worker route: it runs on the I/O thread once a small body has
// been read, and returns false (leaving the response alone) when the request needs a worker
// after all, for instance because a lock it needs is taken.
using QuickTry = std::function<bool(HttpRequest&, HttpResponse&)>;
void handleQuickTry(const std::string& pattern, QuickTry q);

// The handler for a path, or nullptr; `quick` tells where it may run, `fast` its fast path.
// `apart` whether it runs on the pool of its own.
const Handler* route(std::string_view path, bool* quick, const QuickTry** fast = nullptr,
                     bool* apart = nullptr);

// The browser's same-site rule for requests that change something (login, actions, the
// terminal): without an "Origin" header (curl, scripts) a request passes; otherwise Origin must
// end with "://" followed by the request's Host exactly.
bool sameOrigin(const HttpRequest& r);

// Session of the request's cookie (extends it); none when absent or expired.
std::optional<Session> getSession(const HttpRequest& r);

// Wrappers for handlers that need a login: 401 "auth" / redirect to the login page.
Handler withAuth(Handler h);
Handler requireAuthPage(Handler h);

// A WebSocket connection as its handler sees it. Calls block; one thread may read while
// another writes (never two of either at once).
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The next message; false once the connection is closed, failed, or the client sent a
  // message over the route's limit.
  virtual bool read(std::string& data, bool& text) = 0;
  virtual bool write(std::string_view data, bool text) = 0;
  // Sends a close frame with this status and ends the connection.
  virtual void close(uint16_t code) = 0;
};

struct WebSocketRoute {
  // Before the upgrade, on the I/O thread (so: quick): false refuses it with `res`.
  std::function<bool(HttpRequest&, HttpResponse&)> admit;
  // After it, on a thread of its own for as long as the connection lasts.
  std::function<void(HttpRequest&, WebSocket&)> serve;
  size_t messageMax = 1 << 20;  // the largest message a client may send
};
// An exact path whose GET requests are upgraded; it takes precedence over handle()'s routes.
void handleWebSocket(const std::string& path, WebSocketRoute r);
const WebSocketRoute* webSocketRoute(std::string_view path);
std::vector<std::string> webSocketPaths();

// Answers with a JSON value: application/json, no-store, <, > and & escaped.
void writeJSON(HttpResponse& w, int status, const json::value& v);
// The plain error form: text/plain, nosniff, the text and a line feed.
void httpError(HttpResponse& w, int status, std::string_view text);

// Installs the API routes (dispatcher, login, logout) and the console; subsystems add their
// own routes with handle() from registerAll.
void registerAPI();

}  // namespace zv
