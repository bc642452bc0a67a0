// The connection coroutine for plain HTTP connections (the demo, tests, a panel behind a proxy).
// Boost 1.81's chunked-body parser asserts that a chunk header it re-enters holds at least five
// bytes, yet a last chunk ("0\r\n") and one more byte hold four; the code after the assertion
// handles that case (later Boost releases corrected the assertion). With assertions compiled
// in, a client trickling the end of its body would abort the whole panel. The same holds for
// server_tls.cpp and server.cpp.
#define BOOST_DISABLE_ASSERTS
#include "api/connection_serve.h"

namespace zv::httpconn {

using namespace detail;

void startPlain(tcp::socket sock, std::string peer, std::string key, Connections& conns) {
  auto ex = sock.get_executor();
  asio::co_spawn(ex,
                 serveConnection(beast::tcp_stream(std::move(sock)), std::move(peer),
                                 std::move(key), false, conns),
                 asio::detached);
}

}  // namespace zv::httpconn
