/*
 * Reduces a stream arriving in arbitrary chunks to bounded pieces. Partial lines and the skip
 * state carry over between feed calls, so finish must follow the last chunk. The tail buffer is
 * replaced or trimmed as bytes arrive.
 */
#include "core/consume.h"

namespace zv {

LineSplitter::LineSplitter(Fn fn, size_t maxLine) : fn_(std::move(fn)), maxLine_(maxLine) {}

void LineSplitter::feed(std::string_view chunk) {
  while (!chunk.empty()) {
    size_t nl = chunk.find('\n');
    std::string_view part = chunk.substr(0, nl);
    if (!skipping_) {
      // Cannot wrap below zero: text is appended only when it fits, so line_ holds at most
      // maxLine_ bytes.
      size_t room = maxLine_ - line_.size();
      if (part.size() > room) {
        line_.append(part.substr(0, room));
        fn_(line_, true);
        line_.clear();
        skipping_ = true;
      } else {
        line_.append(part);
      }
    }
    if (nl == std::string_view::npos) return;
    if (!skipping_) fn_(line_, false);
    line_.clear();
    skipping_ = false;
    chunk.remove_prefix(nl + 1);
  }
}

void LineSplitter::finish() {
  if (!line_.empty() && !skipping_) fn_(line_, false);
  line_.clear();
  skipping_ = false;
}

std::function<void(std::string_view)> LineSplitter::sink() {
  return [this](std::string_view s) { feed(s); };
}

void TailKeeper::feed(std::string_view chunk) {
  if (chunk.size() >= limit_) {
    // Replacing the buffer loses whatever it held, so a chunk of exactly the limit still counts as
    // a cut when earlier bytes were kept.
    cut_ = cut_ || chunk.size() > limit_ || !buf_.empty();
    buf_.assign(chunk.substr(chunk.size() - limit_));
    return;
  }
  buf_.append(chunk);
  // Trimmed in steps of at least the limit, so each byte is moved a bounded number of times.
  if (buf_.size() > 2 * limit_) {
    buf_.erase(0, buf_.size() - limit_);
    cut_ = true;
  }
}

std::function<void(std::string_view)> TailKeeper::sink() {
  return [this](std::string_view s) { feed(s); };
}

}  // namespace zv
