// The WebSocket routes; the connections behind them are in websocket_conn.h.
#include <map>
#include <string>
#include <vector>

#include "api/http.h"

namespace zv {

namespace {

// std::less<> lets webSocketRoute search by string_view without building a string. Map nodes never
// move, so a pointer it returned survives later insertions.
std::map<std::string, WebSocketRoute, std::less<>>& wsRoutes() {
  static std::map<std::string, WebSocketRoute, std::less<>> r;
  return r;
}

}  // namespace

void handleWebSocket(const std::string& path, WebSocketRoute r) {
  // Registering a path again assigns over the stored route in place, so the last registration
  // wins.
  wsRoutes()[path] = std::move(r);
}

std::vector<std::string> webSocketPaths() {
  std::vector<std::string> out;
  for (const auto& [path, r] : wsRoutes()) out.push_back(path);
  return out;
}

const WebSocketRoute* webSocketRoute(std::string_view path) {
  auto& m = wsRoutes();
  auto it = m.find(path);
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace zv
