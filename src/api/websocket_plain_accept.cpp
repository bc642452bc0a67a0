// The WebSocket handshake on connections upgraded from plain HTTP (see api/websocket_conn.h).
#include "api/websocket_conn.h"

namespace zv::wsserve::detail {

template asio::awaitable<beast::error_code> acceptOn<PlainNext>(websocket::stream<PlainNext&>&,
                                                                const wsserve::UpgradeRequest&);

}  // namespace zv::wsserve::detail
