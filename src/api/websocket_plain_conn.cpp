// Reads, writes and closes of WebSockets upgraded from plain HTTP connections (see
// api/websocket_conn.h).
#include "api/websocket_conn.h"

namespace zv::wsserve::detail {

template class Conn<PlainNext>;

}  // namespace zv::wsserve::detail
