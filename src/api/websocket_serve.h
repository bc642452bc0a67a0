// Between the server's connection coroutine and the WebSocket code: the upgrade of one
// connection. Kept apart so that only websocket.cpp compiles Beast's WebSocket templates.
#pragma once
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "api/http.h"

namespace zv::wsserve {

using UpgradeRequest = boost::beast::http::request<boost::beast::http::buffer_body>;

// Completes the handshake on the stream and runs the route's serve on a thread of its own
// until it returns; a failed handshake is answered by the WebSocket layer and serve never runs.
boost::asio::awaitable<void> upgrade(boost::beast::tcp_stream& s, const UpgradeRequest& req,
                                     HttpRequest hreq, const WebSocketRoute& r);
boost::asio::awaitable<void> upgrade(boost::beast::ssl_stream<boost::beast::tcp_stream>& s,
                                     const UpgradeRequest& req, HttpRequest hreq,
                                     const WebSocketRoute& r);

}  // namespace zv::wsserve
