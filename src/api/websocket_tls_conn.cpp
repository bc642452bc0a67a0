// Reads, writes and closes of WebSockets upgraded from HTTPS connections (see
// api/websocket_conn.h).
#include "api/websocket_conn.h"

namespace zv::wsserve::detail {

template class Conn<TLSNext>;

}  // namespace zv::wsserve::detail
