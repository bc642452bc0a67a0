// The connection coroutine: TLS handshake, requests read with deadlines, handlers on the
// workers, answers written at a minimum rate, the close. Included only by server_plain.cpp and
// server_tls.cpp, which instantiate it for one stream each; both define BOOST_DISABLE_ASSERTS
// before any Boost header (see server_plain.cpp).
#pragma once
#ifndef BOOST_DISABLE_ASSERTS
#error "define BOOST_DISABLE_ASSERTS before including api/connection_serve.h"
#endif
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <cstring>
#include <future>
#include <stdexcept>
#include <string_view>

#include "api/connection.h"
#include "api/request_parser.h"
#include "api/server.h"
#include "api/websocket_serve.h"
#include "core/log.h"

namespace zv::httpconn {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Named rather than anonymous: the answer-writing templates are instantiated in files of their
// own (server_*_write.cpp) and used from the connection files.
namespace detail {

inline constexpr uint64_t kPrefetchMax = 65536;
inline constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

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
inline constexpr uint64_t kHeaderAllowance = 16384;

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

// An answer from memory goes out whole under one deadline for its size, through the same
// serializer type as a file's: every further kind of message instantiated Beast's writers over
// again, which dominated this file's compile time.
template <class Stream>
asio::awaitable<void> writeResponse(Stream& stream, HttpResponse& res, bool head, bool keepAlive,
                                    unsigned version, beast::error_code& ec) {
  if (!res.file.empty() || res.fileFd >= 0) {
    if (co_await writeFile(stream, res, head, keepAlive, version, ec)) co_return;
  }
  std::string_view body = res.staticBody.empty() ? std::string_view(res.body) : res.staticBody;
  http::response<http::buffer_body> m;
  copyHeaders(m, res, keepAlive, version);
  // As Beast's own payload preparation: these answers have no body, and a handler that gave one
  // is refused here rather than sent.
  if (!body.empty() &&
      (http::to_status_class(m.result()) == http::status_class::informational ||
       m.result() == http::status::no_content || m.result() == http::status::not_modified))
    throw std::invalid_argument("invalid response body");
  m.content_length(body.size());  // a HEAD answer keeps that of the GET answer
  if (head) body = {};
  m.body().data = body.empty() ? nullptr : const_cast<char*>(body.data());
  m.body().size = body.size();
  m.body().more = false;
  http::response_serializer<http::buffer_body> sr{m};
  auto& lowest = beast::get_lowest_layer(stream);
  lowest.expires_at(SendPace{}.until(body.size()));
  auto [e, n] = head ? co_await http::async_write_header(stream, sr, tuple)
                     : co_await http::async_write(stream, sr, tuple);
  lowest.expires_never();
  ec = e;
}

using PlainStream = beast::tcp_stream;
using TLSStream = beast::ssl_stream<beast::tcp_stream>;
// Compiled in server_plain_write.cpp and server_tls_write.cpp: together with the reading side,
// one stream's instantiations took over a minute of compiler time in one file.
extern template asio::awaitable<void> writeResponse<PlainStream>(PlainStream&, HttpResponse&, bool,
                                                                 bool, unsigned,
                                                                 beast::error_code&);
extern template asio::awaitable<void> writeResponse<TLSStream>(TLSStream&, HttpResponse&, bool,
                                                               bool, unsigned, beast::error_code&);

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

// One request's body as its handler reads it. Owns the request's parser (the head was read
// through it) and the first piece of the body, read on the I/O thread before the handler runs;
// the rest is fetched through the I/O thread, piece by piece, for a handler on a worker. The
// stream, the read buffer and the connection's tracker are the connection's and outlive it.
template <class Stream>
class BodyReader {
 public:
  BodyReader(Stream& stream, beast::flat_buffer& buf, Connections::Tracked& tracked,
             std::unique_ptr<Parser> parser, asio::any_io_executor ex)
      : stream_(stream),
        buf_(buf),
        tracked_(tracked),
        parser_(std::move(parser)),
        ex_(std::move(ex)) {}
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;

  Parser& parser() { return *parser_; }
  bool done() const { return parser_->is_done(); }

  // The body, or its first kPrefetchMax bytes, read on the I/O thread under the idle limit, so
  // that a client holding its body back never holds a worker; the piece grows only as bytes
  // arrive. An error (silent too long, gone, malformed) leaves nobody to answer.
  asio::awaitable<beast::error_code> prefetch() {
    while (!parser_->is_done() && pre_.size() < kPrefetchMax) {
      size_t old = pre_.size();
      size_t room = std::min<size_t>(kPrefetchMax - old, std::max<size_t>(4096, old));
      pre_.resize(old + room);
      auto rec = co_await readPiece(stream_, buf_, *parser_, pre_.data() + old, room);
      pre_.resize(old + room - parser_->get().body().size);
      if (rec) co_return rec;
    }
    co_return beast::error_code{};
  }

  // Back to the first byte of the first piece, for a handler that reads after a quick try did.
  void rewind() { preOff_ = 0; }

  // The next bytes of the body into out: how many, 0 at its end, -1 when the client failed.
  // Past the first piece only from a worker thread, never from the I/O thread, which it waits
  // on.
  int64_t read(char* out, size_t len) {
    if (len == 0) return 0;
    if (preOff_ < pre_.size()) {
      size_t n = std::min(len, pre_.size() - preOff_);
      std::memcpy(out, pre_.data() + preOff_, n);
      preOff_ += n;
      return int64_t(n);
    }
    for (;;) {
      if (parser_->is_done()) return 0;
      std::promise<int64_t> promise;
      auto fut = promise.get_future();
      // The coroutine owns its promise: should it never run (the server stopping), the
      // promise goes with it and get() throws instead of waiting for ever. `this` and `out`
      // stay valid while this thread waits in get().
      asio::co_spawn(
          ex_,
          [this, out, len, done = std::move(promise)]() mutable -> asio::awaitable<void> {
            // The piece is filled while bytes keep coming: every trip between the worker and
            // this thread costs two wake-ups, which dominated large uploads.
            size_t got = 0;
            beast::error_code rec;
            while (!rec && got < len && !parser_->is_done()) {
              rec = co_await readPiece(stream_, buf_, *parser_, out + got, len - got);
              got = len - parser_->get().body().size;
            }
            if (parser_->is_done()) tracked_.off();
            done.set_value(got > 0 ? int64_t(got) : rec ? -1 : 0);
          },
          asio::detached);
      int64_t got = fut.get();
      if (got != 0) return got;
    }
  }

 private:
  Stream& stream_;
  beast::flat_buffer& buf_;
  Connections::Tracked& tracked_;
  std::unique_ptr<Parser> parser_;
  asio::any_io_executor ex_;
  std::string pre_;
  size_t preOff_ = 0;
};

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
    // Alive until this request's answer is written, and so through the handler, the only
    // reader of the body: declared before the request whose readBody points at it.
    BodyReader<Stream> body(stream, buf, tracked, std::move(parser), ex);

    HttpRequest req;
    HttpResponse res;
    fillRequest(req, body.parser().get());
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
        co_await wsserve::upgrade(stream, body.parser().get(), std::move(req), *ws);
      } else {
        beast::error_code wec;
        co_await writeResponse(stream, res, false, false, body.parser().get().version(), wec);
      }
      co_return;
    }
    bool quick = false, apart = false;
    const QuickTry* fast = nullptr;
    const Handler* h = route(req.path, &quick, &fast, &apart);
    if (h && !quick)
      if (auto rec = co_await body.prefetch(); rec) co_return;  // nobody to answer
    if (body.done()) tracked.off();
    req.readBody = [&body](char* out, size_t len) { return body.read(out, len); };
    if (!h) {
      httpError(res, 404, "404 page not found");
    } else if (quick) {
      // On the I/O thread: waiting here for more of the body would wait for ever.
      req.readBody = [](char*, size_t) -> int64_t { return 0; };
      runHandler(*h, req, res);
    } else if (fast && body.done() && (*fast)(req, res)) {
      // answered on this thread
    } else {
      body.rewind();
      co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
          [&](auto handler) {
            // This coroutine waits for `handler`, so req, res and body outlive the work.
            submitWork(apart, [&, h, handler = std::move(handler)]() mutable {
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
    bool keepAlive = body.parser().get().keep_alive() && body.done();
    beast::error_code wec;
    co_await writeResponse(stream, res, req.method == "HEAD", keepAlive,
                           body.parser().get().version(), wec);
    if (res.after) res.after();
    if (wec || !keepAlive) co_return;
  }
}

// A client may still be sending a body the server refused unread; closing over unread bytes
// makes the kernel answer them with a reset, which can destroy the refusal before the client
// reads it. So the send side is shut first (close_notify, then FIN) and what the client still
// sends is read and dropped, but only for so long and so much: nobody holds a connection open
// this way, and a lingering connection can be evicted like an unfinished request.
inline constexpr auto kLingerTime = 2s;
inline constexpr size_t kLingerBytes = 64u << 20;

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

}  // namespace detail

}  // namespace zv::httpconn
