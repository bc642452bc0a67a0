// Bounded consumers for command output that can be large (archive listings, a cron job's
// chatter): fed through Cmd::sink, they hold one line or one tail, never the whole stream.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace zv {

// Calls `fn` once per line ("\n" removed, a final "\r" kept) as chunks arrive. A line longer
// than `maxLine` is handed over cut to that length, with `cut` true, and the rest of it is
// skipped: memory stays at one line whatever the stream holds.
class LineSplitter {
 public:
  using Fn = std::function<void(std::string_view line, bool cut)>;
  explicit LineSplitter(Fn fn, size_t maxLine = 64 * 1024);
  void feed(std::string_view chunk);
  // The last line when the stream did not end with a newline.
  void finish();
  // A sink for Cmd that feeds this splitter (which must outlive the command).
  std::function<void(std::string_view)> sink();

 private:
  Fn fn_;
  size_t maxLine_;
  std::string line_;
  bool skipping_ = false;
};

// Keeps the last `limit` bytes of a stream, and whether anything before them was dropped.
class TailKeeper {
 public:
  explicit TailKeeper(size_t limit) : limit_(limit) {}
  void feed(std::string_view chunk);
  std::string text() const {
    return buf_.size() > limit_ ? buf_.substr(buf_.size() - limit_) : buf_;
  }
  bool cut() const { return cut_ || buf_.size() > limit_; }
  std::function<void(std::string_view)> sink();

 private:
  size_t limit_;
  std::string buf_;
  bool cut_ = false;
};

}  // namespace zv
