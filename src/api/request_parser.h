// How the server reads a request's head and body from bytes: Beast's parser with the server's
// limits, and the HttpRequest handlers see. Kept apart from the server's sockets so that the
// fuzz target reads requests exactly as the server does.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include <boost/beast/http.hpp>

#include "api/http.h"

namespace zv {

// Beast throws on a single field over 65,533 bytes; a whole header within 64 KiB can hold none.
inline constexpr uint32_t kHeaderMax = 65536;

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

inline std::unique_ptr<RequestParser> newRequestParser() {
  auto p = std::make_unique<RequestParser>();
  p->body_limit(kMaxRequestBody);
  p->header_limit(kHeaderMax);
  return p;
}

inline void fillRequest(HttpRequest& req,
                        const boost::beast::http::request<boost::beast::http::buffer_body>& m) {
  req.method = std::string(m.method_string());
  req.target = std::string(m.target());
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  for (const auto& f : m)
    req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
}

}  // namespace zv
