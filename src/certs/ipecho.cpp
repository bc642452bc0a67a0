// A deliberately small HTTPS client: one GET, a few dozen bytes of answer, a hard deadline.
#include "certs/ipecho.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace zv {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero because poll treats a negative timeout as "wait forever"; the cast also
// truncates, so less than a millisecond left counts as expired.
int msLeft(Clock::time_point deadline) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return d > 0 ? int(d) : 0;
}

// A timeout and a poll error both come back as false. True only means that something happened on
// the socket, possibly an error, so the callers ask the socket or OpenSSL for the real outcome.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  pollfd p{fd, events, 0};
  int left = msLeft(deadline);
  return left > 0 && poll(&p, 1, left) == 1;
}

// Tries the resolved addresses in order and returns the first connected socket, still non-blocking
// and now owned by the caller, or -1. The addresses share one deadline, so a silent one uses up
// the time of those after it.
int connectBefore(const std::string& host, const std::string& port, int family,
                  Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = res; a && fd < 0; a = a->ai_next) {
    int s = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (s < 0) continue;
    int rc = connect(s, a->ai_addr, a->ai_addrlen);
    // A non-blocking connect normally reports EINPROGRESS. The socket turns writable when the
    // attempt ends, whether it succeeded or failed, and only SO_ERROR tells which.
    if (rc != 0 && errno == EINPROGRESS && waitFor(s, POLLOUT, deadline)) {
      int err = 0;
      socklen_t len = sizeof err;
      rc = getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 ? 0 : -1;
    }
    if (rc == 0)
      fd = s;
    else
      close(s);
  }
  freeaddrinfo(res);
  return fd;
}

// Runs one TLS operation on a non-blocking socket until it completes or the deadline passes.
template <class F>
int tlsOp(SSL* ssl, int fd, Clock::time_point deadline, F op) {
  // The direction to wait for comes from SSL_get_error and not from the operation, since a
  // handshake needs both and even a write may first have to read. The result is positive on
  // success, 0 when the peer closed the TLS session properly and -1 otherwise.
  for (;;) {
    int r = op();
    if (r > 0) return r;
    int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ) {
      if (!waitFor(fd, POLLIN, deadline)) return -1;
    } else if (e == SSL_ERROR_WANT_WRITE) {
      if (!waitFor(fd, POLLOUT, deadline)) return -1;
    } else {
      return e == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
  }
}

}  // namespace

std::optional<std::string> httpsGetSmall(const std::string& url, int family) {
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme)) return std::nullopt;
  std::string rest = url.substr(scheme.size());
  std::string path = "/";
  // The path keeps its leading slash, and the rest shrinks to host and port.
  if (auto p = rest.find('/'); p != std::string::npos) {
    path = rest.substr(p);
    rest.resize(p);
  }
  std::string host = rest, port = "443";
  // Brackets keep the colons of an IPv6 address apart from the one before the port: "[::1]:8443"
  // has e = 4, giving port "8443" and host "::1". The port is cut first because e indexes the
  // string that the next assignment overwrites.
  if (host.starts_with("[")) {
    auto e = host.find(']');
    if (e == std::string::npos) return std::nullopt;
    if (e + 1 < host.size() && host[e + 1] == ':') port = host.substr(e + 2);
    host = host.substr(1, e - 1);
  } else if (auto c = host.rfind(':'); c != std::string::npos) {
    port = host.substr(c + 1);
    host.resize(c);
  }
  if (host.empty() || port.empty()) return std::nullopt;

  auto deadline = Clock::now() + std::chrono::seconds(8);
  int fd = connectBefore(host, port, family, deadline);
  if (fd < 0) return std::nullopt;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, SSL_free);
  std::optional<std::string> body;
  if (ctx) {
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(ctx.get());
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    ssl.reset(SSL_new(ctx.get()));
  }
  // The first name call puts the host into the handshake so that the server can pick its
  // certificate; the second makes verification compare that certificate with the host. Both must
  // precede SSL_connect.
  if (ssl && SSL_set_fd(ssl.get(), fd) == 1 &&
      SSL_set_tlsext_host_name(ssl.get(), host.c_str()) == 1 &&
      SSL_set1_host(ssl.get(), host.c_str()) == 1 &&
      tlsOp(ssl.get(), fd, deadline, [&] { return SSL_connect(ssl.get()); }) > 0) {
    // "Connection: close" asks the server to end the stream after its answer, which is what stops
    // the read loop for a short body.
    std::string req =
        "GET " + path + " HTTP/1.1\r\nHost: " + host +
        "\r\nUser-Agent: zenivolta\r\nAccept: text/plain\r\nConnection: close\r\n\r\n";
    if (tlsOp(ssl.get(), fd, deadline,
              [&] { return SSL_write(ssl.get(), req.data(), int(req.size())); }) > 0) {
      std::string resp;
      char buf[4096];
      // Headers plus the first 64 bytes of the body are all that is ever needed.
      for (;;) {
        int n =
            tlsOp(ssl.get(), fd, deadline, [&] { return SSL_read(ssl.get(), buf, sizeof buf); });
        if (n > 0) resp.append(buf, size_t(n));
        auto h = resp.find("\r\n\r\n");
        // With headers ending at h = 200, reading stops at 284 bytes: 4 for the blank line, 64 of
        // body, and 16 more that leave room for a chunk-size line removed below.
        bool enough = h != std::string::npos && resp.size() >= h + 4 + 64 + 16;
        // The size limit stops a peer whose headers never end; as one read adds at most 4096
        // bytes, resp cannot pass 69632.
        if (n <= 0 || enough || resp.size() > 65536) {
          if (h != std::string::npos) {
            std::string head = resp.substr(0, h);
            std::string b = resp.substr(h + 4);
            for (auto& ch : head) ch = char(std::tolower(static_cast<unsigned char>(ch)));
            if (head.find("transfer-encoding: chunked") != std::string::npos) {
              // Only the first chunk is kept: "5\r\nhello\r\n0\r\n\r\n" loses its size line, is
              // then cut at the next line end, and leaves "hello".
              if (auto eol = b.find("\r\n"); eol != std::string::npos) b = b.substr(eol + 2);
              if (auto end = b.find("\r\n"); end != std::string::npos) b.resize(end);
            }
            body = b.substr(0, 64);
          }
          break;
        }
      }
    }
  }
  // SSL_set_fd does not hand the descriptor over, so it is closed separately, after the SSL object
  // that uses it is gone.
  ssl.reset();
  close(fd);
  ERR_clear_error();
  return body;
}

}  // namespace zv
