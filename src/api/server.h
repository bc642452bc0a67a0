// The HTTP(S) server: one I/O thread, handlers off it. The only place that sees Asio/Beast.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "core/error.h"

struct ssl_st;

namespace zv {

// The certificate of every TLS handshake comes from above: the certificate store fills this in
// at start (it returns false when it has nothing to present, which fails the handshake).
using CertProvider = bool (*)(ssl_st*);
void setCertProvider(CertProvider fn);

// Binds `listen` (":3333" = every IPv4 and IPv6 address, "127.0.0.1:3333", "[::1]:3333") and
// serves the registered routes until listening fails. With tls every handshake asks the
// certificate provider.
Status serve(const std::string& listen, bool tls);

// How long a client may take to send a request's headers, and how long its body may stay
// silent, before the connection is closed (20 s); tests shorten it while listeners they
// started before still read it, hence atomic.
extern std::atomic<std::chrono::milliseconds> requestReadLimit;
// The slowest an answer may leave, in bytes a second (4 KiB), after that same limit as a grace
// for its start; slower, and the connection is closed. Tests raise it.
extern std::atomic<uint64_t> minSendRate;

// For in-process tests: binds (port 0 picks a free one), serves in a background thread and
// returns the bound port.
Result<int> serveInBackground(const std::string& listen, bool tls);

}  // namespace zv
