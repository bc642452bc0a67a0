// Serving one file from disk with byte ranges and conditional requests, for the download routes.
// The handler only decides; the server streams the chosen slice with a deadline per piece.
#pragma once
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "api/http.h"

namespace zv {

// What a "Range" header asks of a file of `size` bytes. Several ranges are answered with the
// whole file (allowed, and no client needs multipart answers from us).
struct RangePlan {
  enum Kind { Whole, Partial, Unsatisfiable } kind = Whole;
  uint64_t start = 0, length = 0;
};
RangePlan planRange(std::string_view header, uint64_t size);

// "Sun, 06 Nov 1994 08:49:37 GMT" and back (the three forms HTTP allows on input).
std::string httpDate(time_t t);
std::optional<time_t> parseHTTPDate(std::string_view s);

// Fills `w` to stream the regular file at the real path `path`: 200, 206, 304, 412 or 416 as the
// request's Range, If-Range, If-Modified-Since and If-Unmodified-Since headers say, with
// Last-Modified from the file and Accept-Ranges. Answers 404 with `missing` when the file
// cannot be opened as a regular file.
void serveFile(const HttpRequest& r, HttpResponse& w, const std::string& path,
               std::string_view missing = "404 page not found");

// The decoded value of a query parameter ("" when absent).
std::string queryParam(std::string_view query, std::string_view name);

}  // namespace zv
