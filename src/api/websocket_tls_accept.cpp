// The WebSocket handshake on connections upgraded from HTTPS (see api/websocket_conn.h).
#include "api/websocket_conn.h"

namespace zv::wsserve::detail {

template asio::awaitable<beast::error_code> acceptOn<TLSNext>(websocket::stream<TLSNext&>&,
                                                              const wsserve::UpgradeRequest&);

}  // namespace zv::wsserve::detail
