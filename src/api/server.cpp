// The listener: the accept loop, the descriptor budget, the worker pools and the TLS context.
// The connection coroutine lives in server_plain.cpp and server_tls.cpp (api/connection_serve.h);
// they and websocket*.cpp are the only files that include Asio and Beast, which cost a minute
// and gigabytes of compiler memory per file, so everything else talks to handlers through
// api/http.h. BOOST_DISABLE_ASSERTS: see server_plain.cpp.
#define BOOST_DISABLE_ASSERTS
#include "api/server.h"

#include <openssl/ssl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "api/connection.h"
#include "core/log.h"

namespace zv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr size_t kWorkerMax = 64;
constexpr size_t kApartMax = 4;
// Descriptors kept free for journals, the state file and commands when clients crowd in.
constexpr size_t kSpareDescriptors = 128;
constexpr size_t kEvictBatch = 32;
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

}  // namespace

namespace httpconn {

// The routes set apart (logins) run a few at once, whatever the flood, on threads of their own.
void submitWork(bool apart, std::move_only_function<void()> task) {
  // Never destroyed: detached threads outlive main.
  static Workers* all = new Workers(kWorkerMax);
  static Workers* set = new Workers(kApartMax);
  (apart ? set : all)->submit(std::move(task));
}

// A handler that failed after opening a file for its answer must not leak the descriptor.
static void dropResponse(HttpResponse& res) {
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

}  // namespace httpconn

namespace {

using httpconn::Connections;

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
      if (tlsCtx)
        httpconn::startTLS(std::move(sock), *tlsCtx, std::move(peer), std::move(key), conns);
      else
        httpconn::startPlain(std::move(sock), std::move(peer), std::move(key), conns);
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
