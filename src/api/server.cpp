// The one translation unit that includes Asio and Beast: they cost a minute and gigabytes of
// compiler memory per file, so everything else talks to handlers through api/http.h.
#include "api/server.h"

#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "api/http.h"
#include "certs/tls.h"
#include "core/log.h"

namespace zv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kHeaderLimit = 20s;
constexpr uint64_t kPrefetchMax = 65536;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Handlers may block for minutes (package installs), so the pool grows instead of queueing:
// every submitted task gets a thread at once, idle threads linger for a minute.
class Workers {
 public:
  void submit(std::move_only_function<void()> task) {
    {
      std::lock_guard lk(mu_);
      if (waiting_ > queue_.size()) {
        queue_.push_back(std::move(task));
        cv_.notify_one();
        return;
      }
    }
    std::thread([this, t = std::move(task)]() mutable { loop(std::move(t)); }).detach();
  }

 private:
  void loop(std::move_only_function<void()> task) {
    task();
    std::unique_lock lk(mu_);
    for (;;) {
      ++waiting_;
      bool got = cv_.wait_for(lk, 60s, [&] { return !queue_.empty(); });
      --waiting_;
      if (!got) return;
      auto t = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      t();
      t = nullptr;
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> queue_;
  size_t waiting_ = 0;
};

Workers& workers() {
  static Workers* w = new Workers;  // never destroyed: detached threads outlive main
  return *w;
}

int certCallback(SSL* s, void*) {
  auto ck = currentPanelCert.load();
  if (!ck || !ck->leaf || !ck->key) return 0;
  if (SSL_use_certificate(s, ck->leaf) != 1) return 0;
  if (SSL_use_PrivateKey(s, ck->key) != 1) return 0;
  if (ck->chain && SSL_set1_chain(s, ck->chain) != 1) return 0;
  return 1;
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

void runHandler(const Handler& h, HttpRequest& req, HttpResponse& res) {
  try {
    h(req, res);
  } catch (const std::exception& e) {
    logf("http {} {}: {}", req.method, req.path, e.what());
    res = HttpResponse{};
    httpError(res, 500, "внутренняя ошибка");
  } catch (...) {
    logf("http {} {}: неизвестная ошибка", req.method, req.path);
    res = HttpResponse{};
    httpError(res, 500, "внутренняя ошибка");
  }
}

using Parser = http::request_parser<http::buffer_body>;

// Reads the next piece of the body on the I/O thread, for a handler waiting on a worker.
template <class Stream>
int64_t readBodyPiece(asio::any_io_executor ex, Stream& stream, beast::flat_buffer& buf,
                      Parser& parser, char* out, size_t n) {
  if (n == 0) return 0;
  for (;;) {
    if (parser.is_done()) return 0;
    std::promise<int64_t> done;
    auto fut = done.get_future();
    asio::post(ex, [&] {
      auto& body = parser.get().body();
      body.data = out;
      body.size = n;
      body.more = true;
      http::async_read_some(stream, buf, parser, [&](beast::error_code ec, size_t) {
        if (ec == http::error::need_buffer) ec = {};
        done.set_value(ec ? -1 : int64_t(n - parser.get().body().size));
      });
    });
    int64_t got = fut.get();
    if (got != 0) return got;
  }
}

void fillRequest(HttpRequest& req, const http::request<http::buffer_body>& m) {
  req.method = std::string(m.method_string());
  req.target = std::string(m.target());
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  for (const auto& f : m)
    req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
}

template <class Msg>
void copyHeaders(Msg& m, HttpResponse& res, bool keepAlive, unsigned version) {
  m.version(version);
  m.result(static_cast<unsigned>(res.status));
  for (auto& [k, v] : res.headers) m.insert(k, v);
  m.keep_alive(keepAlive);
}

template <class Stream>
asio::awaitable<void> writeResponse(Stream& stream, HttpResponse& res, bool head, bool keepAlive,
                                    unsigned version, beast::error_code& ec) {
  if (!res.file.empty()) {
    http::response<http::file_body> m;
    m.body().open(res.file.c_str(), beast::file_mode::scan, ec);
    if (!ec) {
      copyHeaders(m, res, keepAlive, version);
      m.prepare_payload();
      if (head) {
        http::response<http::empty_body> h;
        copyHeaders(h, res, keepAlive, version);
        h.content_length(m.body().size());
        auto [e, n] = co_await http::async_write(stream, h, tuple);
        ec = e;
      } else {
        auto [e, n] = co_await http::async_write(stream, m, tuple);
        ec = e;
      }
      co_return;
    }
    res.file.clear();
    res.headers.clear();
    httpError(res, 404, "404 page not found");
  }
  http::response<http::string_body> m;
  copyHeaders(m, res, keepAlive, version);
  m.body() = std::move(res.body);
  m.prepare_payload();
  if (head) m.body().clear();  // Content-Length stays that of the GET answer
  auto [e, n] = co_await http::async_write(stream, m, tuple);
  ec = e;
}

template <class Stream>
asio::awaitable<void> serveConnection(Stream stream, std::string remote, bool tls) {
  auto ex = co_await asio::this_coro::executor;
  auto& lowest = beast::get_lowest_layer(stream);
  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    lowest.expires_after(kHeaderLimit);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, tuple);
    if (ec) co_return;
  }
  beast::flat_buffer buf;
  for (;;) {
    auto parser = std::make_unique<Parser>();
    parser->body_limit(kMaxRequestBody);
    parser->header_limit(1 << 20);
    lowest.expires_after(kHeaderLimit);
    auto [ec, n] = co_await http::async_read_header(stream, buf, *parser, tuple);
    lowest.expires_never();
    if (ec) break;

    HttpRequest req;
    HttpResponse res;
    fillRequest(req, parser->get());
    req.remoteAddr = remote;
    req.tls = tls;
    bool quick = false;
    const QuickTry* fast = nullptr;
    const Handler* h = route(req.path, &quick, &fast);
    // A small body is read here at once: a handler on a worker would otherwise come back to
    // this thread for every piece of it.
    std::string pre;
    size_t preOff = 0;
    bool prefetched = false;
    if (h && !quick && !parser->is_done() && parser->content_length() &&
        *parser->content_length() <= kPrefetchMax) {
      pre.resize(*parser->content_length());
      size_t got = 0;
      while (!parser->is_done()) {
        auto& body = parser->get().body();
        body.data = pre.data() + got;
        body.size = pre.size() - got;
        body.more = true;
        auto [rec, rn] = co_await http::async_read_some(stream, buf, *parser, tuple);
        got = pre.size() - parser->get().body().size;
        if (rec && rec != http::error::need_buffer) break;
        if (got == pre.size() && !parser->is_done()) break;
      }
      pre.resize(got);
      prefetched = true;
    }
    if (prefetched || parser->is_done()) {
      req.readBody = [&](char* out, size_t len) -> int64_t {
        size_t n = std::min(len, pre.size() - preOff);
        std::memcpy(out, pre.data() + preOff, n);
        preOff += n;
        return int64_t(n);
      };
    }
    if (!h) {
      httpError(res, 404, "404 page not found");
    } else if (quick) {
      if (!req.readBody) req.readBody = [](char*, size_t) -> int64_t { return 0; };
      runHandler(*h, req, res);
    } else if (fast && req.readBody && (*fast)(req, res)) {
      // answered on this thread
    } else {
      preOff = 0;
      if (!req.readBody)
        req.readBody = [&, ex](char* out, size_t len) {
          return readBodyPiece(ex, stream, buf, *parser, out, len);
        };
      co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
          [&](auto handler) {
            workers().submit([&, h, handler = std::move(handler)]() mutable {
              runHandler(*h, req, res);
              asio::post(std::move(handler));
            });
          },
          asio::use_awaitable);
    }

    // An unread rest of the body would be taken for the next request: close instead.
    bool keepAlive = parser->get().keep_alive() && parser->is_done();
    beast::error_code wec;
    co_await writeResponse(stream, res, req.method == "HEAD", keepAlive, parser->get().version(),
                           wec);
    if (wec || !keepAlive) break;
  }
  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    lowest.expires_after(2s);
    co_await stream.async_shutdown(tuple);
  } else {
    // Closing with an unread body would reset the connection and could destroy the answer
    // before the client reads it: stop sending, then drain what the client still sends.
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    lowest.expires_after(2s);
    static char sink[65536];
    for (size_t total = 0; total < (64u << 20);) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), tuple);
      if (ec) break;
      total += n;
    }
  }
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acc, ssl::context* tlsCtx) {
  for (;;) {
    auto [ec, sock] = co_await acc.async_accept(tuple);
    if (ec) {
      // Out of descriptors and the like pass; wait a little instead of spinning.
      asio::steady_timer t(acc.get_executor(), 50ms);
      co_await t.async_wait(tuple);
      continue;
    }
    beast::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    auto ep = sock.remote_endpoint(ignored);
    std::string peer = ep.address().to_string();
    if (ep.address().is_v6() && ep.address().to_v6().is_v4_mapped())
      peer = asio::ip::make_address_v4(asio::ip::v4_mapped, ep.address().to_v6()).to_string();
    auto ex = sock.get_executor();
    if (tlsCtx) {
      beast::ssl_stream<beast::tcp_stream> s(beast::tcp_stream(std::move(sock)), *tlsCtx);
      asio::co_spawn(ex, serveConnection(std::move(s), std::move(peer), true), asio::detached);
    } else {
      asio::co_spawn(ex,
                     serveConnection(beast::tcp_stream(std::move(sock)), std::move(peer), false),
                     asio::detached);
    }
  }
}

struct Listener {
  asio::io_context ioc{1};
  tcp::acceptor acc{ioc};
  std::unique_ptr<ssl::context> tlsCtx;
};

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
  asio::co_spawn(l.ioc, acceptLoop(l.acc, l.tlsCtx.get()), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  try {
    l.ioc.run();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return fail("сервер остановлен");
}

}  // namespace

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
