// The connection coroutine for HTTPS connections.
#define BOOST_DISABLE_ASSERTS
#include "api/connection_serve.h"

namespace zv::httpconn {

using namespace detail;

// Returns without waiting for the connection: its coroutine runs detached, so the listener's
// `conns` must outlive it.
void startTLS(tcp::socket sock, ssl::context& ctx, std::string peer, std::string key,
              Connections& conns) {
  // Taken before `sock` is moved into the stream, so the coroutine runs on the socket's own
  // executor.
  auto ex = sock.get_executor();
  beast::ssl_stream<beast::tcp_stream> s(beast::tcp_stream(std::move(sock)), ctx);
  asio::co_spawn(ex, serveConnection(std::move(s), std::move(peer), std::move(key), true, conns),
                 asio::detached);
}

}  // namespace zv::httpconn
