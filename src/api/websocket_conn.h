// The WebSocket connection behind the upgrade: the handshake on the I/O thread, then the
// route's handler on a thread of its own, reading and writing through blocking calls bridged to
// that thread. Included only by websocket_plain.cpp and websocket_tls.cpp, which instantiate it
// for one stream each, so that the two instantiations of Beast's WebSocket templates compile
// side by side.
#pragma once
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <future>
#include <memory>
#include <mutex>

#include "api/websocket_serve.h"
#include "core/log.h"
#include "core/task.h"

namespace zv::wsserve {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

// Named rather than anonymous: each stream's connection class is instantiated in a file of its
// own (websocket_*_conn.cpp) and used from the upgrade files.
namespace detail {

inline constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Each call hands one operation to the I/O thread and waits for it. Beast allows one read and
// one write (a close counts as a write) outstanding at once: reads come from one thread, and
// writes are serialised here. The coroutine of each call owns its promise (should it never run,
// the server stopping, get() throws rather than waiting for ever); what it uses by reference,
// the connection and the caller's arguments, stays valid while the caller waits in get().
template <class Next>
class Conn : public WebSocket {
 public:
  Conn(websocket::stream<Next&>& ws, asio::any_io_executor ex) : ws_(ws), ex_(std::move(ex)) {}

  bool read(std::string& data, bool& text) override {
    std::promise<bool> done;
    auto f = done.get_future();
    asio::co_spawn(
        ex_,
        [this, &data, &text, done = std::move(done)]() mutable -> asio::awaitable<void> {
          beast::flat_buffer b;
          auto [ec, n] = co_await ws_.async_read(b, tuple);
          if (!ec) {
            data = beast::buffers_to_string(b.data());
            text = ws_.got_text();
          }
          done.set_value(!ec);
        },
        asio::detached);
    return f.get();
  }

  bool write(std::string_view data, bool text) override {
    std::scoped_lock lk(writeMu_);
    if (closed_) return false;
    std::promise<bool> done;
    auto f = done.get_future();
    asio::co_spawn(
        ex_,
        [this, data, text, done = std::move(done)]() mutable -> asio::awaitable<void> {
          ws_.text(text);
          auto [ec, n] = co_await ws_.async_write(asio::buffer(data.data(), data.size()), tuple);
          done.set_value(!ec);
        },
        asio::detached);
    return f.get();
  }

  void close(uint16_t code) override {
    std::scoped_lock lk(writeMu_);
    if (std::exchange(closed_, true)) return;
    std::promise<void> done;
    auto f = done.get_future();
    asio::co_spawn(
        ex_,
        [this, code, done = std::move(done)]() mutable -> asio::awaitable<void> {
          if (ws_.is_open()) co_await ws_.async_close(websocket::close_reason(code), tuple);
          // Whatever state the close left, the connection ends: a read still waiting fails.
          beast::error_code ignored;
          beast::get_lowest_layer(ws_).socket().shutdown(asio::socket_base::shutdown_both, ignored);
          done.set_value();
        },
        asio::detached);
    f.get();
  }

 private:
  websocket::stream<Next&>& ws_;
  asio::any_io_executor ex_;
  std::mutex writeMu_;
  bool closed_ = false;
};

using PlainNext = beast::tcp_stream;
using TLSNext = beast::ssl_stream<beast::tcp_stream>;
// Compiled in websocket_plain_conn.cpp and websocket_tls_conn.cpp: together with the
// handshake, one stream's instantiations took over a minute of compiler time in one file.
extern template class Conn<PlainNext>;
extern template class Conn<TLSNext>;

// The handshake alone is as heavy to compile as the rest of the upgrade (the answer is an HTTP
// response written through the stream's own operations), so each stream's instantiation of it
// has a file of its own too: websocket_*_accept.cpp.
template <class Next>
asio::awaitable<beast::error_code> acceptOn(websocket::stream<Next&>& ws,
                                            const wsserve::UpgradeRequest& req) {
  auto [ec] = co_await ws.async_accept(req, tuple);
  co_return ec;
}
extern template asio::awaitable<beast::error_code> acceptOn<PlainNext>(
    websocket::stream<PlainNext&>&, const wsserve::UpgradeRequest&);
extern template asio::awaitable<beast::error_code> acceptOn<TLSNext>(
    websocket::stream<TLSNext&>&, const wsserve::UpgradeRequest&);

template <class Next>
asio::awaitable<void> upgradeOn(Next& s, const wsserve::UpgradeRequest& req, HttpRequest hreq,
                                const WebSocketRoute& r) {
  websocket::stream<Next&> ws(s);
  beast::get_lowest_layer(s).expires_never();
  // No idle limit for a terminal left open, but a peer that vanished is found: pings after
  // a quiet minute, which a live browser answers by itself.
  websocket::stream_base::timeout t{30s, 60s, true};
  ws.set_option(t);
  ws.read_message_max(r.messageMax);
  if (co_await acceptOn(ws, req)) co_return;
  auto ex = co_await asio::this_coro::executor;
  Conn<Next> conn(ws, ex);
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        // This coroutine waits for `h`, posted as the task's last step: conn, hreq and the
        // stream stay alive for the whole task; r is in the route table, which never shrinks.
        spawnTask("websocket " + hreq.path, [&, h] {
          try {
            r.serve(hreq, conn);
          } catch (const std::exception& e) {
            logf("websocket {}: {}", hreq.path, e.what());
          }
          conn.close(websocket::close_code::internal_error);  // no-op when serve closed it
          asio::post(std::move(*h));
        });
      },
      asio::use_awaitable);
}

}  // namespace detail

}  // namespace zv::wsserve
