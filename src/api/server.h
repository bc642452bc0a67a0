// The HTTP(S) server: one I/O thread, handlers off it. The only place that sees Asio/Beast.
#pragma once
#include <chrono>
#include <string>

#include "core/error.h"

namespace zv {

// Binds `listen` (":3333" = every IPv4 and IPv6 address, "127.0.0.1:3333", "[::1]:3333") and
// serves the registered routes until listening fails. With tls the certificate of every
// handshake is currentPanelCert at that moment.
Status serve(const std::string& listen, bool tls);

// How long a client may take to send a request's headers, and how long its body may stay
// silent, before the connection is closed (20 s); tests shorten it before serving.
extern std::chrono::milliseconds requestReadLimit;

// For in-process tests: binds (port 0 picks a free one), serves in a background thread and
// returns the bound port.
Result<int> serveInBackground(const std::string& listen, bool tls);

}  // namespace zv
