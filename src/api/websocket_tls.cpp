// WebSocket connections upgraded from HTTPS connections.
#include "api/websocket_conn.h"

namespace zv::wsserve {

asio::awaitable<void> upgrade(beast::ssl_stream<beast::tcp_stream>& s, const UpgradeRequest& req,
                              HttpRequest hreq, const WebSocketRoute& r) {
  co_await detail::upgradeOn(s, req, std::move(hreq), r);
}

}  // namespace zv::wsserve
