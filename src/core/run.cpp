/*
 * Starts external programs and turns what happens to them into a RunResult. The run and runTimeout
 * wrappers fill a Cmd and hand it to runCmd, which either prints a demo line, calls the installed
 * runner or falls through to execCommand. That one resolves the path, builds argv and environment,
 * forks, then pumps input and output until the child ends or its limit passes. A failure with a
 * program behind it is worded by failed(), so messages share one shape. The installed runner is
 * the only state kept between calls, and a mutex guards it.
 */
#include "core/run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include "core/globals.h"
#include "core/log.h"
#include "core/names.h"

extern char** environ;

namespace zv {

namespace {

constexpr size_t kErrTail = 2000;

std::mutex runnerMu;
RunnerFn runner;

using Clock = std::chrono::steady_clock;

// The regular-file test matters because directories pass X_OK too, where the bit means search
// permission; it also rejects an empty program name, which lookPath turns into "dir/".
bool executable(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string lookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return executable(program) ? program : "";
  const char* path = getenv("PATH");
  std::string_view p = path ? path : "";
  size_t i = 0;
  // With <= an empty last entry still gets its turn: for "/bin:" the second pass has i = 2... up
  // to size 5, finds no colon, and yields "", read as the current directory. An unset PATH takes
  // the same route.
  while (i <= p.size()) {
    size_t j = p.find(':', i);
    if (j == std::string_view::npos) j = p.size();
    std::string dir(p.substr(i, j - i));
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + program;
    if (executable(cand)) return cand;
    i = j + 1;
  }
  return "";
}

namespace {

// Fits libc texts into the middle of a message, so strsignal's "Killed" gives "signal: killed",
// the same words execCommand uses for a timeout. Only ASCII capitals change.
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = char(s[0] - 'A' + 'a');
  return s;
}

std::string describeStatus(int wstatus) {
  if (WIFEXITED(wstatus)) return "exit status " + std::to_string(WEXITSTATUS(wstatus));
  if (WIFSIGNALED(wstatus)) return "signal: " + lowerFirst(strsignal(WTERMSIG(wstatus)));
  return "unknown status";
}

// Builds the error before moving out into the result, since both carry the same cut text. In sink
// mode r.out stays empty because the caller has already received the output; the tail appears only
// in the error.
RunResult failed(const Cmd& c, std::string out, const std::string& why, bool sinkMode) {
  RunResult r;
  if (out.size() > kErrTail) out = out.substr(out.size() - kErrTail);
  r.err = Error{c.program + ": " + why + "\n" + out, false, nullptr};
  if (!sinkMode) r.out = std::move(out);
  r.status = -1;
  return r;
}

void setNonblock(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Returns -1 when the build headers or the running kernel lack pidfds; execCommand then falls back
// to checking the child on a short timer.
int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return int(syscall(SYS_pidfd_open, pid, 0));
#else
  return -1;
#endif
}

}  // namespace

// exec resets caught signals by itself but passes on ignored ones and the blocked mask, and
// execCommand forks with SIGPIPE blocked. Failures of sigaction are ignored because libc refuses
// some numbers it reserves.
void defaultSignalsInChild() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s = 1; s < NSIG; s++) {
    if (s == SIGKILL || s == SIGSTOP) continue;
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigaction(s, &sa, nullptr);
  }
}

// Order decides precedence: inherited entries, then the fixed ones, then extra, so a caller can
// override even LANG. The LC_ALL filter touches only inherited entries; one given in extra goes
// through.
std::vector<std::string> commandEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> all;
  for (char** e = environ; e && *e; e++) {
    std::string_view kv(*e);
    // An inherited LC_ALL would override LANG and change the texts callers parse.
    if (kv.starts_with("LC_ALL=") || kv == "LC_ALL") continue;
    all.emplace_back(kv);
  }
  all.emplace_back("LANG=C.UTF-8");
  all.emplace_back("DEBIAN_FRONTEND=noninteractive");
  for (const auto& e : extra) all.push_back(e);
  // glibc's getenv takes the first of duplicate names: keep each name once, with its last value,
  // at the place where it first appeared.
  auto nameOf = [](std::string_view kv) { return kv.substr(0, kv.find('=')); };
  std::vector<std::string> out;
  // With LANG=ru, HOME=/root, LANG=C.UTF-8 the first pass emits LANG=C.UTF-8, the second
  // HOME=/root, and the third is skipped because its name was seen at index 0.
  for (size_t i = 0; i < all.size(); i++) {
    std::string_view name = nameOf(all[i]);
    bool seen = false;
    for (size_t k = 0; k < i && !seen; k++) seen = nameOf(all[k]) == name;
    if (seen) continue;
    size_t last = i;
    for (size_t k = i + 1; k < all.size(); k++)
      if (nameOf(all[k]) == name) last = k;
    out.push_back(all[last]);
  }
  return out;
}

RunResult execCommand(const Cmd& c) {
  const bool sinkMode = bool(c.sink);
  std::string path = lookPath(c.program);
  if (path.empty()) {
    std::string why = c.program.find('/') != std::string::npos
                          ? "fork/exec " + c.program + ": no such file or directory"
                          : "exec: \"" + c.program + "\": executable file not found in $PATH";
    return failed(c, "", why, sinkMode);
  }

  // Everything the child needs is built before fork: only async-signal-safe calls after it.
  std::vector<std::string> envs = commandEnv(c.env);
  // These pointers refer into the strings of envs, and argv into args, so neither vector may
  // change or go away before execve.
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args;
  args.push_back(c.program);
  for (const auto& a : c.args) args.push_back(a);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // errPipe reports a failed exec: its write end is close-on-exec, so a successful exec shows up
  // as end of file and a failed one as an errno value.
  int outPipe[2], errPipe[2], inPipe[2] = {-1, -1};
  if (pipe2(outPipe, O_CLOEXEC) != 0) return failed(c, "", lowerFirst(strerror(errno)), sinkMode);
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    int e = errno;
    close(outPipe[0]);
    close(outPipe[1]);
    return failed(c, "", lowerFirst(strerror(e)), sinkMode);
  }
  int inFd;
  if (!c.input.empty()) {
    if (pipe2(inPipe, O_CLOEXEC) != 0) inPipe[0] = inPipe[1] = -1;
    inFd = inPipe[0];
  } else {
    inFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  }

  // A reader that goes away must not kill us with SIGPIPE while we feed its input.
  sigset_t pipeSet, oldMask;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  // Blocks the signal for this thread only. Every return from here on has to restore oldMask.
  pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask);

  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    defaultSignalsInChild();
    if (inFd >= 0) dup2(inFd, 0);
    dup2(outPipe[1], 1);
    dup2(outPipe[1], 2);
    int errFd = errPipe[1];
    // Parks the error pipe on descriptor 3 so that everything from 4 up can be closed in one call,
    // including panel descriptors opened without close-on-exec. dup2 clears that flag on the copy,
    // so it is set again; otherwise the parent's read would wait for the program itself to end.
    if (errFd != 3) {
      dup2(errFd, 3);
      errFd = 3;
    }
    fcntl(errFd, F_SETFD, FD_CLOEXEC);
    close_range(4, ~0U, 0);
    execve(path.c_str(), argv.data(), envp.data());
    int e = errno;
    (void)!::write(errFd, &e, sizeof e);
    // _exit skips the exit handlers and stdio buffers copied from the panel, which exit would run
    // and flush a second time.
    _exit(127);
  }
  // Saved first because the closes below may overwrite errno. The parent must drop its write ends,
  // or neither pipe would ever reach end of file.
  int forkErr = errno;
  close(outPipe[1]);
  close(errPipe[1]);
  if (inFd >= 0) close(inFd);
  if (pid < 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    if (inPipe[1] >= 0) close(inPipe[1]);
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    return failed(c, "", "fork/exec " + path + ": " + lowerFirst(strerror(forkErr)), sinkMode);
  }
  setpgid(pid, pid);  // also here, so the group exists before we might need to kill it

  int execErr = 0;
  ssize_t got;
  // Blocks until the child has either exec'd (0 bytes) or sent its errno (a full int).
  do got = ::read(errPipe[0], &execErr, sizeof execErr);
  while (got < 0 && errno == EINTR);
  close(errPipe[0]);
  if (got == sizeof execErr) {
    int st;
    waitpid(pid, &st, 0);
    close(outPipe[0]);
    if (inPipe[1] >= 0) close(inPipe[1]);
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    return failed(c, "", "fork/exec " + path + ": " + lowerFirst(strerror(execErr)), sinkMode);
  }

  int outFd = outPipe[0];
  setNonblock(outFd);
  int inW = inPipe[1];
  size_t inOff = 0;
  if (inW >= 0) setNonblock(inW);
  int pidfd = pidfdOpen(pid);

  std::string out;
  bool gotEPIPE = false;
  auto consume = [&](const char* p, size_t n) {
    if (sinkMode) {
      c.sink(std::string_view(p, n));
      out.append(p, n);  // only a tail is kept, for the error text
      // Trims in batches rather than on each chunk: past 8096 bytes the buffer drops to its last
      // 4000, twice what failed() keeps, leaving room for the whitespace trim takes off.
      if (out.size() > 2 * kErrTail + 4096) out.erase(0, out.size() - 2 * kErrTail);
    } else {
      out.append(p, n);
    }
  };
  auto readSome = [&]() -> bool {  // false at EOF or error
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(outFd, buf, sizeof buf);
      if (n > 0) {
        consume(buf, size_t(n));
        continue;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      return errno == EAGAIN;
    }
  };

  // A zero or negative limit means no limit at all.
  const bool limited = c.limit.count() > 0;
  const auto deadline = Clock::now() + c.limit;
  bool exited = false, outOpen = true, timedOut = false;
  int wstatus = 0;
  // Each round checks for exit, then the deadline, then sleeps in poll. The pidfd's own revents
  // are not looked at: it only wakes poll early so that waitpid runs again.
  while (!exited) {
    pid_t w = waitpid(pid, &wstatus, WNOHANG);
    if (w == pid || (w < 0 && errno == ECHILD)) {
      exited = true;
      break;
    }
    int timeoutMs = pidfd >= 0 ? 1000 : 20;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        // The negative pid reaches the whole group, so children of a shell script die with it; the
        // second kill covers the process itself. SIGKILL cannot be caught, so the blocking waitpid
        // that follows just collects the status.
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        timedOut = true;
        waitpid(pid, &wstatus, 0);
        exited = true;
        break;
      }
      // The cast drops fractions, so 1.7 ms left counts as 1; adding 1 makes poll sleep past the
      // deadline instead of waking just short of it.
      timeoutMs = int(std::min<int64_t>(timeoutMs, left.count() + 1));
    }
    pollfd fds[3];
    int nf = 0, iOut = -1, iIn = -1;
    // Slots shift as descriptors close, hence the saved indexes. With output finished and input
    // pending, input takes slot 0 and the pidfd slot 1; -1 marks one that was not polled.
    if (outOpen) fds[iOut = nf++] = {outFd, POLLIN, 0};
    if (inW >= 0) fds[iIn = nf++] = {inW, POLLOUT, 0};
    if (pidfd >= 0) fds[nf++] = {pidfd, POLLIN, 0};
    int pr = poll(fds, nfds_t(nf), timeoutMs);
    if (pr < 0 && errno != EINTR) break;
    if (pr <= 0) continue;
    // Tests any event, not just POLLIN: a hang-up must also lead to a read, whose end of file
    // stops further polling of this descriptor.
    if (iOut >= 0 && fds[iOut].revents) outOpen = readSome();
    if (iIn >= 0 && fds[iIn].revents) {
      ssize_t n = ::write(inW, c.input.data() + inOff, c.input.size() - inOff);
      if (n > 0) inOff += size_t(n);
      if (n < 0 && errno == EPIPE) gotEPIPE = true;
      // Closing the write end is what gives the program end of file on its input, so it happens as
      // soon as the last byte is written.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || inOff >= c.input.size()) {
        close(inW);
        inW = -1;
      }
    }
  }
  if (inW >= 0) close(inW);
  if (pidfd >= 0) close(pidfd);

  // Descendants (a daemon started by a script) may keep the pipe open forever: give them the
  // drain time, then stop reading.
  const auto drainEnd = Clock::now() + c.drain;
  // Also collects output still sitting in the pipe when the child exited. drainEnd is fixed once,
  // so a chatty descendant cannot extend the wait with each chunk.
  while (outOpen) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(drainEnd - Clock::now());
    if (left.count() <= 0) break;
    pollfd pf{outFd, POLLIN, 0};
    int pr = poll(&pf, 1, int(left.count()) + 1);
    if (pr < 0 && errno != EINTR) break;
    if (pr > 0) outOpen = readSome();
  }
  close(outFd);

  // The failed write left a SIGPIPE pending on this thread. It is taken off the queue before the
  // old mask returns, since unblocking would deliver it.
  if (gotEPIPE) {
    struct timespec zero {};
    sigtimedwait(&pipeSet, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);

  std::string text = trim(out);
  bool ok = exited && WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0 && !timedOut;
  if (ok) {
    RunResult r;
    if (!sinkMode) r.out = std::move(text);
    return r;
  }
  RunResult r =
      failed(c, std::move(text), timedOut ? "signal: killed" : describeStatus(wstatus), sinkMode);
  r.timedOut = timedOut;
  // Replaces the -1 set by failed() when the program did exit by itself: exit code 3 gives 3,
  // while a signal or a timeout stays -1.
  r.status = (!timedOut && WIFEXITED(wstatus)) ? WEXITSTATUS(wstatus) : -1;
  return r;
}

void setRunner(RunnerFn fn) {
  std::lock_guard l(runnerMu);
  runner = std::move(fn);
}

// The demo result is a default RunResult, so callers see success with empty output and status 0.
RunResult runCmd(const Cmd& c) {
  if (demoMode) {
    std::string line = "[demo] " + c.program + " ";
    for (size_t i = 0; i < c.args.size(); i++) {
      if (i) line += ' ';
      line += c.args[i];
    }
    // A command whose output is watched live (a job's log) shows the line there instead.
    if (c.sink)
      c.sink(line + "\n");
    else
      logLine(line);
    return RunResult{};
  }
  RunnerFn fn;
  {
    // The runner is copied out and called without the lock, so commands can run in parallel and a
    // runner may itself call runCmd or setRunner.
    std::lock_guard l(runnerMu);
    fn = runner;
  }
  return fn ? fn(c) : execCommand(c);
}

RunResult run(const std::string& program, const std::vector<std::string>& args) {
  Cmd c;
  c.program = program;
  c.args = args;
  return runCmd(c);
}

RunResult runTimeout(std::chrono::milliseconds limit, const std::string& input,
                     const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env) {
  Cmd c;
  c.program = program;
  c.args = args;
  c.input = input;
  c.limit = limit;
  c.env = env;
  return runCmd(c);
}

// Looks at the file system directly, so a runner installed with setRunner has no influence on the
// answer.
bool have(const std::string& program) {
  if (demoMode) return true;
  return !lookPath(program).empty();
}

std::string systemPath(std::string_view inherited) {
  std::vector<std::string> seen = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                                   "/usr/bin",        "/sbin",          "/bin"};
  size_t i = 0;
  while (i <= inherited.size()) {
    size_t j = inherited.find(':', i);
    if (j == std::string_view::npos) j = inherited.size();
    std::string dir(inherited.substr(i, j - i));
    // Advances before the empty-entry check, because continue would otherwise repeat the same
    // position forever. Empty entries, which lookPath reads as the current directory, are dropped
    // here.
    i = j + 1;
    if (dir.empty()) continue;
    bool dup = false;
    for (const auto& s : seen) dup = dup || s == dir;
    if (!dup) seen.push_back(dir);
  }
  std::string out;
  for (size_t k = 0; k < seen.size(); k++) {
    if (k) out += ':';
    out += seen[k];
  }
  return out;
}

// Below a second it prints whole milliseconds. Above, 90500 ms splits into m = 1, s = 30, frac =
// 500 and gives "1m30.5s"; once hours appear the minutes are printed even when zero, as in
// "1h0m5s".
std::string formatDuration(std::chrono::milliseconds d) {
  int64_t ms = d.count();
  if (ms == 0) return "0s";
  std::string sign = ms < 0 ? "-" : "";
  if (ms < 0) ms = -ms;
  if (ms < 1000) return sign + std::to_string(ms) + "ms";
  int64_t h = ms / 3600000, m = ms / 60000 % 60, s = ms / 1000 % 60, frac = ms % 1000;
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(s);
  if (frac) {
    char buf[8];
    // Padding to three digits keeps the place value: 50 ms becomes ".050", then ".05". The
    // zero-stripping loop stops before the dot because frac is not zero here.
    snprintf(buf, sizeof buf, ".%03lld", (long long)frac);
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "s";
}

}  // namespace zv
