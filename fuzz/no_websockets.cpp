// The fuzz targets link the router without the WebSocket server, which would bring the whole
// session and terminal code along; the route list asks it for its paths, and here there are none.
#include <string>
#include <vector>

#include "api/http.h"

namespace zv {
std::vector<std::string> webSocketPaths() { return {}; }
}  // namespace zv
