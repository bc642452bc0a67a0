// The one translation unit that includes Asio and Beast: they cost a minute and gigabytes of
// compiler memory per file, so everything else talks to handlers through api/http.h.
// Boost 1.81's chunked-body parser asserts that a chunk header it re-enters holds at least five
// bytes, yet a last chunk ("0\r\n") and one more byte hold four; the code after the assertion
// handles that case (later Boost releases corrected the assertion). With assertions compiled
// in, a client trickling the end of its body would abort the whole panel.
#define BOOST_DISABLE_ASSERTS
#include "api/server.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/resource.h>
#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "api/http.h"
#include "api/request_parser.h"
#include "api/websocket_serve.h"
#include "core/log.h"

namespace zv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kPrefetchMax = 65536;
constexpr size_t kWorkerMax = 64;
constexpr size_t kApartMax = 4;
// Descriptors kept free for journals, the state file and commands when clients crowd in.
constexpr size_t kSpareDescriptors = 128;
constexpr size_t kEvictBatch = 32;
// What one client address may hold open at once; beyond it, its own oldest evictable
// connection makes room, or the new one is refused.
constexpr size_t kPerAddressMax = 512;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Handlers may block for minutes (package installs), yet no number of clients may make the
// process start a thread each: at most `max` handlers run at once, the rest wait in order.
// Idle threads linger for a minute.
class Workers {
 public:
  explicit Workers(size_t max) : max_(max) {}
  void submit(std::move_only_function<void()> task) {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(task));
    if (idle_ > 0) cv_.notify_one();
    if (queue_.size() > idle_ && threads_ < max_) {
      ++threads_;
      std::thread([this] { loop(); }).detach();
    }
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        ++idle_;
        bool got = cv_.wait_for(lk, 60s, [&] { return !queue_.empty(); });
        --idle_;
        if (!got) break;
      }
      auto t = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      t();
      t = nullptr;
      lk.lock();
    }
    --threads_;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> queue_;
  const size_t max_;
  size_t idle_ = 0;
  size_t threads_ = 0;
};

Workers& workers() {
  static Workers* w = new Workers(kWorkerMax);  // never destroyed: detached threads outlive main
  return *w;
}

// The routes set apart (logins): a few at once, whatever the flood, on threads of their own.
Workers& apartWorkers() {
  static Workers* w = new Workers(kApartMax);
  return *w;
}

// The connections of one listener, and among them the evictable ones, oldest first: those
// still receiving a request (TLS handshake, headers or body), those sending an answer, and
// those lingering after it. When descriptors run short, or one address holds too many, those
// are closed to make room: a client that is still sending, or not reading what it asked for,
// can only be slow or hostile. Touched only on the listener's I/O thread.
struct Connections {
  struct Tracked;
  struct Peer {
    size_t live = 0, closing = 0;
    std::list<Tracked*> evictable;
  };

  struct Tracked {
    Connections& all;
    beast::tcp_stream& stream;
    std::string key;
    Peer* peer;  // elements of an unordered_map stay put when it rehashes, iterators do not
    std::optional<std::list<Tracked*>::iterator> at, atPeer;
    bool closed = false;
    Tracked(Connections& c, beast::tcp_stream& s, std::string k)
        : all(c), stream(s), key(std::move(k)), peer(&all.peers[key]) {
      ++all.live;
      ++peer->live;
    }
    Tracked(const Tracked&) = delete;
    ~Tracked() {
      off();
      --all.live;
      --peer->live;
      if (closed) {
        --all.closing;
        --peer->closing;
      }
      if (peer->live == 0) all.peers.erase(key);
    }
    void on() {
      if (at || closed) return;  // a closed one is on its way out already
      at = all.evictable.insert(all.evictable.end(), this);
      atPeer = peer->evictable.insert(peer->evictable.end(), this);
    }
    void off() {
      if (!at) return;
      all.evictable.erase(*at);
      peer->evictable.erase(*atPeer);
      at.reset();
      atPeer.reset();
    }
    void evict() {
      off();
      closed = true;
      ++all.closing;
      ++peer->closing;
      stream.close();
    }
  };

  std::list<Tracked*> evictable;
  std::unordered_map<std::string, Peer> peers;
  size_t live = 0;
  size_t closing = 0;     // closed here, their coroutines not yet ended
  size_t cap = SIZE_MAX;  // beyond this many the oldest evictable ones go

  size_t open() const { return live - closing; }

  size_t closeOldest(size_t n) {
    size_t closed = 0;
    for (; closed < n && !evictable.empty(); ++closed) evictable.front()->evict();
    return closed;
  }

  // Makes room for one more connection from `key`: false when the address holds its share and
  // none of them can go.
  bool admit(const std::string& key) {
    auto it = peers.find(key);
    if (it == peers.end() || it->second.live - it->second.closing < kPerAddressMax) return true;
    if (it->second.evictable.empty()) return false;
    it->second.evictable.front()->evict();
    return true;
  }
};

// Connections are counted per address; an IPv6 client usually holds a whole /64.
std::string peerKey(const asio::ip::address& a) {
  if (!a.is_v6()) return a.to_string();
  auto bytes = a.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

std::atomic<CertProvider> certProvider{nullptr};

int certCallback(SSL* s, void*) {
  CertProvider p = certProvider.load();
  return p && p(s) ? 1 : 0;
}

// TLS 1.2 gets only suites with forward secrecy and authenticated encryption, for ECDSA and
// RSA keys alike (an imported certificate may carry either); TLS 1.3 suites are all of that.
constexpr const char* kTLS12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

std::unique_ptr<ssl::context> makeTLSContext() {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_options(c, SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_cipher_list(c, kTLS12Suites);
  SSL_CTX_set_cert_cb(c, certCallback, nullptr);
  return ctx;
}

// A handler that failed after opening a file for its answer must not leak the descriptor.
void dropResponse(HttpResponse& res) {
  if (res.fileFd >= 0) close(res.fileFd);
  res = HttpResponse{};
}

void runHandler(const Handler& h, HttpRequest& req, HttpResponse& res) {
  try {
    h(req, res);
  } catch (const std::exception& e) {
    logf("http {} {}: {}", req.method, req.path, e.what());
    dropResponse(res);
    httpError(res, 500, "внутренняя ошибка");
  } catch (...) {
    logf("http {} {}: неизвестная ошибка", req.method, req.path);
    dropResponse(res);
    httpError(res, 500, "внутренняя ошибка");
  }
}

using Parser = RequestParser;

template <class Msg>
void copyHeaders(Msg& m, HttpResponse& res, bool keepAlive, unsigned version) {
  m.version(version);
  m.result(static_cast<unsigned>(res.status));
  // A line break in a field would start a header (or a body) of its own: whatever value a
  // handler let through from a request or an upstream, it never splits the answer.
  constexpr std::string_view breaks("\r\n\0", 3);
  for (auto& [k, v] : res.headers) {
    if (k.find_first_of(breaks) != std::string::npos ||
        v.find_first_of(breaks) != std::string::npos) {
      logf("http: поле ответа {} с переводом строки отброшено",
           k.substr(0, k.find_first_of(breaks)));
      continue;
    }
    m.insert(k, v);
  }
  m.keep_alive(keepAlive);
}

// Every answer must leave at a minimum rate, after a grace for its first bytes, counted from
// its start: a client that asks for a large answer and reads a trickle of it, or nothing, loses
// the connection instead of holding a descriptor (and the file) for as long as it likes.
constexpr uint64_t kHeaderAllowance = 16384;

struct SendPace {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point until(uint64_t bytes) const {
    uint64_t rate = std::max<uint64_t>(1, minSendRate.load());
    return start + requestReadLimit.load() +
           std::chrono::milliseconds((kHeaderAllowance + bytes) / rate * 1000 +
                                     (kHeaderAllowance + bytes) % rate * 1000 / rate);
  }
};

// A file answer is streamed in pieces read at their offset, so a range costs no more than its
// length.
template <class Stream>
asio::awaitable<bool> writeFile(Stream& stream, HttpResponse& res, bool head, bool keepAlive,
                                unsigned version, beast::error_code& ec) {
  int fd = res.fileFd >= 0 ? std::exchange(res.fileFd, -1)
                           : open(res.file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    if (fd >= 0) close(fd);
    res.file.clear();
    res.headers.clear();
    httpError(res, 404, "404 page not found");
    co_return false;
  }
  uint64_t size = uint64_t(st.st_size);
  uint64_t off = std::min<uint64_t>(res.fileOffset, size);
  uint64_t left = std::min<uint64_t>(res.fileLength.value_or(size - off), size - off);
  res.file.clear();
  auto& lowest = beast::get_lowest_layer(stream);
  http::response<http::buffer_body> m;
  copyHeaders(m, res, keepAlive, version);
  m.content_length(left);
  m.body().data = nullptr;
  m.body().more = !head && left > 0;
  http::response_serializer<http::buffer_body> sr{m};
  SendPace pace;
  uint64_t sent = 0;
  lowest.expires_at(pace.until(0));
  auto [he, hn] = co_await http::async_write_header(stream, sr, tuple);
  ec = he;
  std::vector<char> buf(left > 0 && !head ? 65536 : 0);
  while (!ec && !head && left > 0) {
    ssize_t n = pread(fd, buf.data(), std::min<uint64_t>(left, buf.size()), off_t(off));
    if (n <= 0) {  // the file shrank under us: the length promised cannot be kept
      ec = beast::error_code(n < 0 ? errno : EIO, beast::system_category());
      break;
    }
    off += uint64_t(n);
    left -= uint64_t(n);
    sent += uint64_t(n);
    m.body().data = buf.data();
    m.body().size = size_t(n);
    m.body().more = left > 0;
    lowest.expires_at(pace.until(sent));
    auto [e, wn] = co_await http::async_write(stream, sr, tuple);
    if (e == http::error::need_buffer) e = {};
    ec = e;
  }
  lowest.expires_never();
  close(fd);
  co_return true;
}

// An answer from memory goes out whole under one deadline for its size.
template <class Stream, class Msg>
asio::awaitable<void> writeMessage(Stream& stream, Msg& m, uint64_t size, beast::error_code& ec) {
  auto& lowest = beast::get_lowest_layer(stream);
  lowest.expires_at(SendPace{}.until(size));
  auto [e, n] = co_await http::async_write(stream, m, tuple);
  lowest.expires_never();
  ec = e;
}

template <class Stream>
asio::awaitable<void> writeResponse(Stream& stream, HttpResponse& res, bool head, bool keepAlive,
                                    unsigned version, beast::error_code& ec) {
  if (!res.file.empty() || res.fileFd >= 0) {
    if (co_await writeFile(stream, res, head, keepAlive, version, ec)) co_return;
  }
  if (!res.staticBody.empty()) {
    http::response<http::span_body<const char>> m;
    copyHeaders(m, res, keepAlive, version);
    m.body() = {res.staticBody.data(), res.staticBody.size()};
    m.prepare_payload();
    if (head) m.body() = {};  // Content-Length stays that of the GET answer
    co_await writeMessage(stream, m, m.body().size(), ec);
    co_return;
  }
  http::response<http::string_body> m;
  copyHeaders(m, res, keepAlive, version);
  m.body() = std::move(res.body);
  m.prepare_payload();
  if (head) m.body().clear();  // Content-Length stays that of the GET answer
  co_await writeMessage(stream, m, m.body().size(), ec);
}

// Reads into the parser's buffer body within the idle limit; need_buffer (the piece is full)
// is no error.
template <class Stream>
asio::awaitable<beast::error_code> readPiece(Stream& stream, beast::flat_buffer& buf,
                                             Parser& parser, char* out, size_t n) {
  auto& lowest = beast::get_lowest_layer(stream);
  auto& body = parser.get().body();
  body.data = out;
  body.size = n;
  body.more = true;
  lowest.expires_after(requestReadLimit.load());
  auto [ec, got] = co_await http::async_read_some(stream, buf, parser, tuple);
  lowest.expires_never();
  if (ec == http::error::need_buffer) ec = {};
  co_return ec;
}

template <class Stream>
asio::awaitable<void> serveRequests(Stream& stream, const std::string& remote, bool tls,
                                    Connections::Tracked& tracked) {
  auto ex = co_await asio::this_coro::executor;
  auto& lowest = beast::get_lowest_layer(stream);
  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    lowest.expires_after(requestReadLimit.load());
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, tuple);
    lowest.expires_never();
    if (ec) co_return;
  }
  beast::flat_buffer buf;
  for (;;) {
    tracked.on();
    auto parser = newRequestParser();
    lowest.expires_after(requestReadLimit.load());
    auto [ec, n] = co_await http::async_read_header(stream, buf, *parser, tuple);
    lowest.expires_never();
    if (ec) {
      // A request that cannot be served is refused in words before the connection closes; a
      // client that left or went silent gets nothing.
      HttpResponse res;
      if (ec == http::error::header_limit)
        httpError(res, 431, "Request Header Fields Too Large");
      else if (ec == http::error::body_limit)
        httpError(res, 413, "тело запроса больше 2 ГиБ");
      else if (ec.category() == http::make_error_code(http::error::bad_field).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message)
        httpError(res, 400, "Bad Request");
      if (res.status != 200) {
        beast::error_code wec;
        lowest.expires_after(requestReadLimit.load());
        co_await writeResponse(stream, res, false, false, 11, wec);
        lowest.expires_never();
      }
      co_return;
    }

    HttpRequest req;
    HttpResponse res;
    fillRequest(req, parser->get());
    req.remoteAddr = remote;
    req.tls = tls;
    if (const WebSocketRoute* ws = webSocketRoute(req.path)) {
      // The connection becomes the WebSocket's, or gets its refusal and ends.
      tracked.off();
      bool admitted = true;
      if (ws->admit) {
        try {
          admitted = ws->admit(req, res);
        } catch (const std::exception& e) {
          logf("http {} {}: {}", req.method, req.path, e.what());
          res = HttpResponse{};
          httpError(res, 500, "внутренняя ошибка");
          admitted = false;
        }
      }
      if (admitted) {
        co_await wsserve::upgrade(stream, parser->get(), std::move(req), *ws);
      } else {
        beast::error_code wec;
        co_await writeResponse(stream, res, false, false, parser->get().version(), wec);
      }
      co_return;
    }
    bool quick = false, apart = false;
    const QuickTry* fast = nullptr;
    const Handler* h = route(req.path, &quick, &fast, &apart);
    // The body, or its first 64 KiB, is read here under the idle limit, so that a client
    // holding its body back never holds a worker; the buffer grows only as bytes arrive.
    std::string pre;
    size_t preOff = 0;
    if (h && !quick) {
      while (!parser->is_done() && pre.size() < kPrefetchMax) {
        size_t old = pre.size();
        size_t room = std::min<size_t>(kPrefetchMax - old, std::max<size_t>(4096, old));
        pre.resize(old + room);
        auto rec = co_await readPiece(stream, buf, *parser, pre.data() + old, room);
        pre.resize(old + room - parser->get().body().size);
        if (rec) co_return;  // silent too long, gone, or malformed: nobody to answer
      }
    }
    if (parser->is_done()) tracked.off();
    req.readBody = [&, ex](char* out, size_t len) -> int64_t {
      if (len == 0) return 0;
      if (preOff < pre.size()) {
        size_t n = std::min(len, pre.size() - preOff);
        std::memcpy(out, pre.data() + preOff, n);
        preOff += n;
        return int64_t(n);
      }
      // Further pieces come through the I/O thread, for a handler waiting on a worker.
      for (;;) {
        if (parser->is_done()) return 0;
        std::promise<int64_t> done;
        auto fut = done.get_future();
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
              // The piece is filled while bytes keep coming: every trip between the worker
              // and this thread costs two wake-ups, which dominated large uploads.
              size_t got = 0;
              beast::error_code rec;
              while (!rec && got < len && !parser->is_done()) {
                rec = co_await readPiece(stream, buf, *parser, out + got, len - got);
                got = len - parser->get().body().size;
              }
              if (parser->is_done()) tracked.off();
              done.set_value(got > 0 ? int64_t(got) : rec ? -1 : 0);
            },
            asio::detached);
        int64_t got = fut.get();
        if (got != 0) return got;
      }
    };
    if (!h) {
      httpError(res, 404, "404 page not found");
    } else if (quick) {
      // On the I/O thread: waiting here for more of the body would wait for ever.
      req.readBody = [](char*, size_t) -> int64_t { return 0; };
      runHandler(*h, req, res);
    } else if (fast && parser->is_done() && (*fast)(req, res)) {
      // answered on this thread
    } else {
      preOff = 0;
      co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
          [&](auto handler) {
            (apart ? apartWorkers() : workers())
                .submit([&, h, handler = std::move(handler)]() mutable {
                  runHandler(*h, req, res);
                  asio::post(std::move(handler));
                });
          },
          asio::use_awaitable);
    }
    if (res.delay.count() > 0) {
      tracked.off();  // short, and bounded by the lockout: the answer is owed
      asio::steady_timer t(ex, res.delay);
      co_await t.async_wait(tuple);
    }
    // Evictable again while the answer goes out (see Connections).
    tracked.on();

    // An unread rest of the body would be taken for the next request: close instead.
    bool keepAlive = parser->get().keep_alive() && parser->is_done();
    beast::error_code wec;
    co_await writeResponse(stream, res, req.method == "HEAD", keepAlive, parser->get().version(),
                           wec);
    if (res.after) res.after();
    if (wec || !keepAlive) co_return;
  }
}

// A client may still be sending a body the server refused unread; closing over unread bytes
// makes the kernel answer them with a reset, which can destroy the refusal before the client
// reads it. So the send side is shut first (close_notify, then FIN) and what the client still
// sends is read and dropped, but only for so long and so much: nobody holds a connection open
// this way, and a lingering connection can be evicted like an unfinished request.
constexpr auto kLingerTime = 2s;
constexpr size_t kLingerBytes = 64u << 20;

template <class Stream>
asio::awaitable<void> closeConnection(Stream& stream) {
  auto& lowest = beast::get_lowest_layer(stream);
  if (!lowest.socket().is_open()) co_return;
  lowest.expires_after(kLingerTime);
  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    // Ends cleanly when the client answers close_notify; application data arriving instead
    // fails it at once, after our close_notify went out, and the raw drain below takes over.
    auto [ec] = co_await stream.async_shutdown(tuple);
    if (!ec || !lowest.socket().is_open()) co_return;
  }
  beast::error_code ignored;
  lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
  thread_local char sink[65536];  // written by the listener's I/O thread only, never read
  for (size_t total = 0; total < kLingerBytes;) {
    auto [ec, n] = co_await lowest.async_read_some(asio::buffer(sink), tuple);
    if (ec) break;
    total += n;
  }
  lowest.expires_never();
}

// Nothing a client sends or fails to read may end more than its own connection.
template <class Stream>
asio::awaitable<void> serveConnection(Stream stream, std::string remote, std::string key, bool tls,
                                      Connections& conns) {
  Connections::Tracked tracked(conns, beast::get_lowest_layer(stream), key);
  tracked.on();
  try {
    co_await serveRequests(stream, remote, tls, tracked);
  } catch (const std::exception& e) {
    logf("http {}: {}", remote, e.what());
  }
  // Evictable while it lingers (see closeConnection).
  tracked.on();
  try {
    co_await closeConnection(stream);
  } catch (const std::exception&) {
  }
}

bool outOfDescriptors(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acc, ssl::context* tlsCtx, Connections& conns) {
  for (;;) {
    try {
      auto [ec, sock] = co_await acc.async_accept(tuple);
      if (ec) {
        if (outOfDescriptors(ec) && conns.closeOldest(kEvictBatch) > 0) continue;
        // Other transient failures pass; wait a little instead of spinning.
        asio::steady_timer t(acc.get_executor(), 50ms);
        co_await t.async_wait(tuple);
        continue;
      }
      beast::error_code ignored;
      auto ep = sock.remote_endpoint(ignored);
      auto addr = ep.address();
      if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
      std::string peer = addr.to_string(), key = peerKey(addr);
      if (!conns.admit(key)) continue;  // the socket closes as it goes out of scope
      if (conns.open() + 1 > conns.cap) conns.closeOldest(conns.open() + 1 - conns.cap);
      sock.set_option(tcp::no_delay(true), ignored);
      auto ex = sock.get_executor();
      if (tlsCtx) {
        beast::ssl_stream<beast::tcp_stream> s(beast::tcp_stream(std::move(sock)), *tlsCtx);
        asio::co_spawn(ex,
                       serveConnection(std::move(s), std::move(peer), std::move(key), true, conns),
                       asio::detached);
      } else {
        asio::co_spawn(ex,
                       serveConnection(beast::tcp_stream(std::move(sock)), std::move(peer),
                                       std::move(key), false, conns),
                       asio::detached);
      }
    } catch (const std::exception& e) {
      logf("http accept: {}", e.what());
    }
  }
}

struct Listener {
  asio::io_context ioc{1};
  tcp::acceptor acc{ioc};
  std::unique_ptr<ssl::context> tlsCtx;
  Connections conns;
};

// A panel started from a shell inherits a soft limit of 1,024 descriptors, far below what the
// system allows it; every connection needs one.
size_t raiseOpenFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  return rl.rlim_cur == RLIM_INFINITY ? SIZE_MAX : size_t(rl.rlim_cur);
}

Result<tcp::endpoint> parseListen(asio::io_context& ioc, const std::string& listen) {
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return fail("адрес без порта: " + listen);
  std::string host = listen.substr(0, colon), port = listen.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "::";
  tcp::resolver res(ioc);
  beast::error_code ec;
  auto r = res.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || r.empty()) return fail("listen " + listen + ": " + ec.message());
  return r.begin()->endpoint();
}

Result<std::unique_ptr<Listener>> bindListener(const std::string& listen, bool tls) {
  auto l = std::make_unique<Listener>();
  size_t files = raiseOpenFileLimit();
  l->conns.cap = files > 2 * kSpareDescriptors ? files - kSpareDescriptors : files / 2;
  auto ep = parseListen(l->ioc, listen);
  if (!ep) return std::unexpected(ep.error());
  beast::error_code ec;
  auto failed = [&](const char* what) {
    return fail(fmt::format("listen tcp {}: {}: {}", listen, what, ec.message()));
  };
  l->acc.open(ep->protocol(), ec);
  if (ec) return failed("socket");
  l->acc.set_option(asio::socket_base::reuse_address(true), ec);
  // ":port" binds "::" and must take IPv4 clients too.
  if (ep->address().is_v6() && ep->address().to_v6().is_unspecified())
    l->acc.set_option(asio::ip::v6_only(false), ec);
  l->acc.bind(*ep, ec);
  if (ec) return failed("bind");
  l->acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed("listen");
  if (tls) l->tlsCtx = makeTLSContext();
  return l;
}

Status runListener(Listener& l) {
  asio::co_spawn(l.ioc, acceptLoop(l.acc, l.tlsCtx.get(), l.conns), asio::detached);
  // An exception thrown inside a library's completion handler leaves run() rather than the
  // connection's coroutine; that connection is gone with the unwound handler, the rest go on.
  for (;;) {
    try {
      l.ioc.run();
      return fail("сервер остановлен");
    } catch (const std::exception& e) {
      logf("http: {}", e.what());
    } catch (...) {
      logf("http: неизвестный сбой");
    }
  }
}

}  // namespace

std::atomic<std::chrono::milliseconds> requestReadLimit{std::chrono::milliseconds(20000)};
std::atomic<uint64_t> minSendRate{4096};

void setCertProvider(CertProvider fn) {
  certProvider.store(fn);
}

Status serve(const std::string& listen, bool tls) {
  auto l = bindListener(listen, tls);
  if (!l) return std::unexpected(l.error());
  return runListener(**l);
}

Result<int> serveInBackground(const std::string& listen, bool tls) {
  auto l = bindListener(listen, tls);
  if (!l) return std::unexpected(l.error());
  int port = (*l)->acc.local_endpoint().port();
  std::thread([l = std::move(*l)]() mutable {
    auto st = runListener(*l);
    logf("сервер остановлен: {}", st ? "" : st.error().text);
    (void)l.release();  // handlers may still run on worker threads
  }).detach();
  return port;
}

}  // namespace zv
