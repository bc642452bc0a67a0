#include "core/pty.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/files.h"
#include "core/run.h"

namespace zv {

namespace {

std::string errText(int e) {
  std::string s = strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = char(s[0] - 'A' + 'a');
  return s;
}

// The session field of /proc/<pid>/stat, and whether the process is a zombie; the command
// name before it is in parentheses and may itself hold blanks and parentheses.
bool statOf(const std::string& text, pid_t& sid, bool& zombie) {
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  // state ppid pgrp session
  char state = 0;
  long ppid = 0, pgrp = 0, session = 0;
  if (std::sscanf(text.c_str() + close + 2, "%c %ld %ld %ld", &state, &ppid, &pgrp, &session) != 4)
    return false;
  sid = pid_t(session);
  zombie = state == 'Z' || state == 'X';
  return true;
}

}  // namespace

std::vector<pid_t> sessionMembers(pid_t sid) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || !end || *end) continue;
    int fd = open(("/proc/" + std::string(e->d_name) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    pid_t s = 0;
    bool zombie = false;
    if (statOf(std::string(buf, size_t(n)), s, zombie) && s == sid && !zombie)
      out.push_back(pid_t(pid));
  }
  closedir(d);
  return out;
}

Result<std::unique_ptr<Pty>> Pty::start(const PtySpec& spec) {
  std::string path = lookPath(spec.program);
  if (path.empty())
    return fail("exec: \"" + spec.program + "\": executable file not found in $PATH");
  // Everything the child needs is built before fork: only async-signal-safe calls after it.
  std::vector<std::string> args{spec.program};
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = spec.env;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::unique_ptr<Pty> p(new Pty);
  p->master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (p->master_ < 0) return fail("posix_openpt: " + errText(errno));
  char name[128];
  if (grantpt(p->master_) != 0 || unlockpt(p->master_) != 0 ||
      ptsname_r(p->master_, name, sizeof name) != 0)
    return fail("pty: " + errText(errno));
  if (pipe2(p->wake_, O_CLOEXEC | O_NONBLOCK) != 0) return fail("pipe: " + errText(errno));
  fcntl(p->master_, F_SETFL, fcntl(p->master_, F_GETFL) | O_NONBLOCK);

  int execErr[2];
  if (pipe2(execErr, O_CLOEXEC) != 0) return fail("pipe: " + errText(errno));
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    ::close(execErr[0]);
    ::close(execErr[1]);
    return fail("fork: " + errText(e));
  }
  if (pid == 0) {
    defaultSignalsInChild();
    // A new session whose controlling terminal is the new one: the shell's job control works,
    // and the whole session can be found and ended when the page is left.
    setsid();
    int slave = open(name, O_RDWR);
    int err = errno;
    if (slave >= 0 && ioctl(slave, TIOCSCTTY, 0) != 0) err = errno, slave = -1;
    int ef = execErr[1];
    if (ef < 3) ef = fcntl(ef, F_DUPFD_CLOEXEC, 3);
    if (slave >= 0) {
      dup2(slave, 0);
      dup2(slave, 1);
      dup2(slave, 2);
      // Asio's sockets are not close-on-exec: nothing but the terminal and the error pipe
      // (closed by exec) may reach the shell.
      int keep = ef;
      if (keep > 3) close_range(3, unsigned(keep - 1), 0);
      close_range(unsigned(keep + 1), ~0U, 0);
      if (chdir(spec.dir.c_str()) != 0) (void)!chdir("/");
      execve(path.c_str(), argv.data(), envp.data());
      err = errno;
    }
    (void)!::write(ef, &err, sizeof err);
    _exit(127);
  }
  ::close(execErr[1]);
  p->pid_ = pid;
#ifdef SYS_pidfd_open
  p->pidfd_ = int(syscall(SYS_pidfd_open, pid, 0));
#endif
  int e = 0;
  ssize_t got;
  do got = ::read(execErr[0], &e, sizeof e);
  while (got < 0 && errno == EINTR);
  ::close(execErr[0]);
  if (got == sizeof e) {
    int st;
    waitpid(pid, &st, 0);
    p->pid_ = -1;
    p->ended_ = true;
    return fail("fork/exec " + path + ": " + errText(e));
  }
  return p;
}

Pty::~Pty() {
  end();
  if (master_ >= 0) ::close(master_);
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (pidfd_ >= 0) ::close(pidfd_);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

size_t Pty::read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(master_, buf, n);
    if (got > 0) return size_t(got);
    if (got == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return 0;  // EIO: no process holds the terminal any more
    // The shell gone is the end too, though a job it left in the background may still hold
    // the terminal open: what the shell wrote last has been read by now.
    if (shellGone_) return 0;
    pollfd fds[3] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}, {pidfd_, POLLIN, 0}};
    if (poll(fds, pidfd_ >= 0 ? 3 : 2, -1) < 0 && errno != EINTR) return 0;
    if (fds[1].revents) return 0;
    if (pidfd_ >= 0 && fds[2].revents) shellGone_ = true;
  }
}

bool Pty::write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(master_, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    pollfd fds[2] = {{master_, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
    int r = poll(fds, 2, 60000);
    if (r == 0 || fds[1].revents) return false;
  }
  return true;
}

void Pty::resize(uint16_t rows, uint16_t cols) {
  winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  ioctl(master_, TIOCSWINSZ, &ws);
}

void Pty::end() {
  if (ended_) return;
  ended_ = true;
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  if (pid_ <= 0) return;
  // The shell first, so it starts nothing new; then whatever is left of its session (jobs in
  // the background have process groups of their own, but they stay in the session). A process
  // may fork while we look: a few rounds until the session is empty.
  kill(pid_, SIGKILL);
  for (int round = 0; round < 200; round++) {
    auto left = sessionMembers(pid_);
    if (left.empty()) break;
    for (pid_t p : left) kill(p, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  int st;
  while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace zv
