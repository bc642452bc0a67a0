// A streaming reader of multipart/form-data bodies: fed pieces of any size, it reports each
// part's headers and its content as it arrives, holding no more than one header block and
// one boundary's worth of bytes. Uploads of gigabytes pass through it in fixed memory.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zv {

// The boundary of a "multipart/form-data; boundary=..." content type, or nullopt.
std::optional<std::string> multipartBoundary(std::string_view contentType);

class MultipartReader {
 public:
  struct Part {
    std::string name;      // the form field
    std::string filename;  // empty for ordinary fields
  };
  // begin(part) for every part, data(bytes) for its content in pieces, end() after it.
  // A handler's error stops the reader and is returned by feed.
  std::function<Status(const Part&)> begin;
  std::function<Status(std::string_view)> data;
  std::function<Status()> end;

  explicit MultipartReader(std::string boundary);
  Status feed(std::string_view bytes);
  // Whether the closing boundary has been seen.
  bool finished() const { return state_ == State::Done; }

 private:
  enum class State { Preamble, Boundary, Headers, Body, Done };
  Status headers(std::string_view block);
  std::string delim_;  // "\r\n--" + boundary
  std::string buf_;
  State state_ = State::Preamble;
};

}  // namespace zv
