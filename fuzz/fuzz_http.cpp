// The server's reading of requests from the wire: Beast's parser with the server's limits, the
// request handlers see (headers, cookies, origin), its body in pieces, the next request of a
// kept-alive connection, and the download headers (Range, dates, query).
// As in the server (src/api/server.cpp): Boost 1.81 asserts a wrong condition in the chunk parser.
#define BOOST_DISABLE_ASSERTS
#include <algorithm>

#include "api/request_parser.h"
#include "api/servefile.h"
#include "fuzz.h"

namespace http = boost::beast::http;

namespace {

// The bytes a connection delivers in reads of at most `piece` bytes; what the parser leaves
// unconsumed stays in front of the next read, as in the server's flat buffer.
struct Wire {
  const uint8_t* data;
  size_t size, piece, off = 0, avail = 0;

  // One parse step; false when the connection ends (bytes ran out or the request is bad).
  bool step(zv::RequestParser& p) {
    if (avail == 0) {
      if (off >= size) return false;
      avail = std::min(piece, size - off);
    }
    boost::beast::error_code ec;
    size_t used = p.put(boost::asio::buffer(data + off, avail), ec);
    zvfuzz::check(used <= avail, "the parser consumes only what it was given");
    off += used;
    avail -= used;
    if (ec == http::error::need_more) {
      if (off + avail >= size) return false;
      avail = std::min(avail + piece, size - off);
      return true;
    }
    return !ec || ec == http::error::need_buffer;
  }
};

void checkHeaders(const zv::HttpRequest& r) {
  zvfuzz::check(r.target.starts_with(r.path), "the path is the start of the target", r.target);
  (void)r.cookie("zv_session");
  (void)r.header("X-Zenivolta");
  (void)zv::sameOrigin(r);
  (void)zv::queryParam(r.query, "path");
  for (const char* h : {"If-Modified-Since", "If-Unmodified-Since", "If-Range"}) {
    if (auto t = zv::parseHTTPDate(r.header(h))) {
      auto again = zv::parseHTTPDate(zv::httpDate(*t));
      zvfuzz::check(again && *again == *t, "a date written reads back", zv::httpDate(*t));
    }
  }
  for (uint64_t fileSize : {uint64_t(0), uint64_t(1), uint64_t(1000), uint64_t(1) << 40}) {
    auto plan = zv::planRange(r.header("Range"), fileSize);
    if (plan.kind == zv::RangePlan::Partial)
      zvfuzz::check(
          plan.length > 0 && plan.start < fileSize && plan.length <= fileSize - plan.start,
          "a partial range lies inside the file", r.header("Range"));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks how the client cuts its bytes into reads; the rest is the wire.
  Wire w{data + 1, size - 1, size_t(1 + data[0] % 64)};
  for (int req = 0; req < 8; ++req) {
    auto parser = zv::newRequestParser();
    parser->eager(false);
    while (!parser->is_header_done())
      if (!w.step(*parser)) return 0;
    zv::HttpRequest r;
    zv::fillRequest(r, parser->get());
    checkHeaders(r);
    // The body into a small buffer at a time, as readBody hands it to handlers.
    char buf[97];
    uint64_t total = 0;
    while (!parser->is_done()) {
      auto& body = parser->get().body();
      body.data = buf;
      body.size = sizeof buf;
      body.more = true;
      bool alive = w.step(*parser);
      zvfuzz::check(body.size <= sizeof buf, "the body stays within the buffer");
      total += sizeof buf - body.size;
      if (!alive) return 0;
    }
    zvfuzz::check(total <= zv::kMaxRequestBody, "no body beyond the limit");
    if (!parser->get().keep_alive()) return 0;
  }
  return 0;
}
