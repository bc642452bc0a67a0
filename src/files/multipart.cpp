/*
 * Cuts a multipart body into parts while it is still arriving. Each feed call appends bytes to one
 * buffer and runs a state loop over it until the bytes run out, a handler fails or the closing
 * boundary turns up. Control goes from the preamble to a boundary line, then headers, then
 * content, and back to the boundary line for the next part. The small parser for header parameters
 * serves both the content type and the part headers.
 */
#include "files/multipart.h"

#include <strings.h>

namespace zv {

namespace {

// How much the buffer may hold while the end of a boundary line or header block is still missing;
// beyond it feed fails.
constexpr size_t kHeaderBlockMax = 16384;

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One parameter of a header value such as `form-data; name="file"; filename="a.txt"`.
std::optional<std::string> param(std::string_view value, std::string_view key) {
  // The text before the first ";" is the value itself and is skipped. For key "filename" in the
  // example, i starts at 9, "name" does not match, and the scan moves on to the second ";".
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    i++;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) i++;
    size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view k = trimSpace(value.substr(i, eq - i));
    size_t j = eq + 1;
    std::string v;
    if (j < value.size() && value[j] == '"') {
      // Inside quotes a ";" is ordinary text and a backslash takes the next character literally,
      // so "a\"b" gives a"b. Only a ";" after the closing quote starts the next parameter.
      for (j++; j < value.size() && value[j] != '"'; j++) {
        if (value[j] == '\\' && j + 1 < value.size()) j++;
        v += value[j];
      }
      j = value.find(';', j);
    } else {
      size_t semi = value.find(';', j);
      v = std::string(trimSpace(value.substr(j, semi == std::string_view::npos ? semi : semi - j)));
      j = semi;
    }
    // The sizes are compared first because the views are not NUL-terminated and a shared prefix
    // alone must not match.
    if (k.size() == key.size() && strncasecmp(k.data(), key.data(), k.size()) == 0) return v;
    i = j;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> multipartBoundary(std::string_view ct) {
  auto semi = ct.find(';');
  std::string_view type = trimSpace(ct.substr(0, semi));
  if (type.size() != 19 || strncasecmp(type.data(), "multipart/form-data", 19) != 0)
    return std::nullopt;
  auto b = param(ct, "boundary");
  // An empty boundary would leave only a line break and two dashes as the delimiter, which
  // ordinary content can contain. 70 characters is the limit in RFC 2046.
  if (!b || b->empty() || b->size() > 70) return std::nullopt;
  return b;
}

// The first delimiter of a body usually has no line break before it. Seeding the buffer with one
// lets the same search find it at byte 0.
MultipartReader::MultipartReader(std::string boundary)
    : delim_("\r\n--" + boundary), buf_("\r\n") {}

// Builds the Part from Content-Disposition and passes over other headers. An empty block still
// calls begin, with both names empty.
Status MultipartReader::headers(std::string_view block) {
  Part part;
  size_t i = 0;
  while (i < block.size()) {
    size_t e = block.find("\r\n", i);
    if (e == std::string_view::npos) e = block.size();
    std::string_view line = block.substr(i, e - i);
    i = e + 2;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = trimSpace(line.substr(0, colon));
    if (name.size() != 19 || strncasecmp(name.data(), "Content-Disposition", 19) != 0) continue;
    std::string_view value = trimSpace(line.substr(colon + 1));
    part.name = param(value, "name").value_or("");
    part.filename = param(value, "filename").value_or("");
  }
  return begin ? begin(part) : Status{};
}

// After an error the reader must not be fed again: the unhandled bytes may still be in the buffer
// and would be delivered twice. Bytes after the closing boundary are ignored.
Status MultipartReader::feed(std::string_view bytes) {
  if (state_ == State::Done) return {};
  buf_.append(bytes);
  for (;;) {
    switch (state_) {
      case State::Preamble: {
        auto p = buf_.find(delim_);
        if (p == std::string::npos) {
          // The last size - 1 bytes may be the start of a delimiter split between two pieces, so
          // they stay.
          if (buf_.size() >= delim_.size()) buf_.erase(0, buf_.size() - delim_.size() + 1);
          return {};
        }
        buf_.erase(0, p + delim_.size());
        state_ = State::Boundary;
        break;
      }
      case State::Boundary: {
        // After a delimiter: "--" closes the body, otherwise the rest of the line is skipped.
        if (buf_.size() < 2) return {};
        if (buf_.compare(0, 2, "--") == 0) {
          state_ = State::Done;
          buf_.clear();
          return {};
        }
        auto eol = buf_.find("\r\n");
        if (eol == std::string::npos) {
          if (buf_.size() > kHeaderBlockMax) return fail("multipart: неверная граница");
          return {};
        }
        buf_.erase(0, eol + 2);
        state_ = State::Headers;
        break;
      }
      case State::Headers: {
        if (buf_.size() < 2) return {};
        // A part without headers starts with its blank line at once.
        auto p = buf_.starts_with("\r\n") ? 0 : buf_.find("\r\n\r\n");
        if (p == std::string::npos) {
          if (buf_.size() > kHeaderBlockMax) return fail("multipart: слишком длинные заголовки");
          return {};
        }
        std::string block = buf_.substr(0, p);
        // A part without headers has one line break to drop; otherwise the four bytes that end the
        // block go with it.
        buf_.erase(0, p == 0 ? 2 : p + 4);
        if (auto s = headers(block); !s) return s;
        state_ = State::Body;
        break;
      }
      case State::Body: {
        auto p = buf_.find(delim_);
        if (p == std::string::npos) {
          // Keep what could be the start of a delimiter; hand over the rest.
          if (buf_.size() >= delim_.size()) {
            // With a 10-byte delimiter and 100 bytes buffered, 91 are handed over and 9 wait for
            // the next piece.
            size_t n = buf_.size() - delim_.size() + 1;
            if (data)
              if (auto s = data(std::string_view(buf_).substr(0, n)); !s) return s;
            buf_.erase(0, n);
          }
          return {};
        }
        // Empty content skips data, but end still runs, so an empty file is completed like any
        // other.
        if (p > 0 && data)
          if (auto s = data(std::string_view(buf_).substr(0, p)); !s) return s;
        if (end)
          if (auto s = end(); !s) return s;
        // The line break before the dashes belongs to the delimiter, so it never reaches the
        // content.
        buf_.erase(0, p + delim_.size());
        state_ = State::Boundary;
        break;
      }
      case State::Done:
        return {};
    }
  }
}

}  // namespace zv
