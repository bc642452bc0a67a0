// The sign-on proxy in front of phpMyAdmin: a panel session, then a temporary link bound to
// that session, then the internal server on 127.0.0.1:8088.
#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/http.h"
#include "core/error.h"

namespace zv {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct UpstreamRequest {
  std::string method;
  std::string target;  // "/phpmyadmin/..." and the query
  Headers headers;
  std::string body;
};
struct UpstreamResponse {
  int status = 0;
  Headers headers;
  std::string body;
};
using PMAClock = std::function<std::chrono::system_clock::time_point()>;
// An error means the internal server could not be reached or answered nonsense.
using PMATransport = std::function<Result<UpstreamResponse>(const UpstreamRequest&)>;

// Temporary links: 32 random bytes as hex, one hour, 256 at most, each tied to one session.
class PMALinks {
 public:
  static constexpr size_t kMax = 256;
  static constexpr auto kLife = std::chrono::hours(1);
  std::string create(const std::string& session, std::chrono::system_clock::time_point now);
  bool valid(const std::string& token, const std::string& session,
             std::chrono::system_clock::time_point now);
  size_t size();

 private:
  struct Link {
    std::string session;
    std::chrono::system_clock::time_point expires;
  };
  std::mutex mu_;
  std::map<std::string, Link> links_;
};

// HTTP/1.1 to 127.0.0.1:8088 (another port in tests) with time limits; the answer is read
// whole (256 MiB at most).
PMATransport defaultPMATransport(int port = 8088);
// `key` gives the header value the internal server demands (read at each request).
Handler newPMAProxy(PMAClock clock, PMATransport transport, std::function<std::string()> key);

// Exposed for tests: the rewritten Set-Cookie, or "" when the cookie is dropped.
std::string rewriteSetCookie(const std::string& value, const std::string& prefix, bool tls);

}  // namespace zv
