// A program on a pseudo-terminal of its own (the web terminal). The child is the leader of a
// new session with the terminal as its controlling one, and it closes every descriptor it
// inherited besides the terminal before exec: the panel's sockets stay the panel's.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace zv {

struct PtySpec {
  std::string program;            // looked up on PATH
  std::vector<std::string> args;  // after the program name
  std::string dir;                // working directory (a real path)
  std::vector<std::string> env;   // the whole environment, "NAME=value"
};

class Pty {
 public:
  static Result<std::unique_ptr<Pty>> start(const PtySpec& spec);
  ~Pty();  // end(), then the descriptors are closed
  Pty(const Pty&) = delete;

  // Blocks until output arrives: the byte count, or 0 once the program has exited (and its
  // last output was read), the terminal is gone, or end() was called.
  size_t read(char* buf, size_t n);
  // Writes all of it unless the terminal takes nothing for a minute (a program that stopped
  // reading its input) or it ended; false then, and the rest is dropped.
  bool write(std::string_view data);
  void resize(uint16_t rows, uint16_t cols);
  // Kills the shell and every process still in its session, and waits for the shell. What a
  // process deliberately moved to a session of its own (a daemon it started) stays. Wakes a
  // blocked read. Safe to call more than once.
  void end();

  pid_t pid() const { return pid_; }

 private:
  Pty() = default;
  int master_ = -1;
  int wake_[2] = {-1, -1};
  int pidfd_ = -1;  // readable once the shell has exited
  pid_t pid_ = -1;
  bool ended_ = false;
  bool shellGone_ = false;
};

// The processes of a session, by reading /proc (zombies left out).
std::vector<pid_t> sessionMembers(pid_t sid);

}  // namespace zv
