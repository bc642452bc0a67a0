// The one seam through which the panel starts programs. Tests swap the runner with setRunner
// to record command lines; demo mode logs "[demo] ..." and starts nothing.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace zv {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kDefaultLimit = 10min;

struct Cmd {
  std::string program;
  std::vector<std::string> args;
  std::string input;  // standard input; empty -> empty stdin
  std::chrono::milliseconds limit = kDefaultLimit;
  std::vector<std::string> env;  // extra "NAME=value" entries for this command only
  // When set, output is streamed here as it arrives (liveCommand) instead of collected.
  std::function<void(std::string_view)> sink;
  // After the limit: how long descendants holding the output pipe may keep it open.
  std::chrono::milliseconds drain = 500ms;
};

struct RunResult {
  std::string out;  // stdout+stderr in order written, trimmed; cut to last 2000 bytes on failure
  std::optional<Error> err;  // "%s: %v\n%s": program, failure description, cut output
  int status = 0;            // exit status; -1 when not started or killed by a signal
  bool timedOut = false;     // killed at the limit
  bool ok() const { return !err; }
  // The runner's error as the action's error, for a command whose failure is the whole story.
  Status toStatus() const {
    if (err) return std::unexpected(*err);
    return {};
  }
};

// The real runner: own process group, the group killed at the limit, environment is the
// inherited one (minus LC_ALL) plus LANG=C.UTF-8, DEBIAN_FRONTEND=noninteractive and the
// extra entries, each name once with the later value winning.
RunResult execCommand(const Cmd& c);

using RunnerFn = std::function<RunResult(const Cmd&)>;
// Replaces the runner (tests). Pass nullptr to restore execCommand.
void setRunner(RunnerFn fn);
// Through the current runner, or in demo mode a "[demo]" line (into the sink when the command
// has one, else the log): the one place that decides a command does not run in demo mode.
RunResult runCmd(const Cmd& c);

RunResult run(const std::string& program, const std::vector<std::string>& args);
RunResult runTimeout(std::chrono::milliseconds limit, const std::string& input,
                     const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {});

// In demo mode always true; else found on PATH (or, with a slash, an executable file).
bool have(const std::string& program);

// The program's path: itself when it holds a slash, else the first executable file of that
// name on PATH; "" when there is none.
std::string lookPath(const std::string& program);

// Fixed head /usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin, then the inherited
// entries that are new, each once.
std::string systemPath(std::string_view inherited);

// In a forked child before exec: no signal blocked, every handler the default one (the
// panel's own dispositions are not the program's). Async-signal-safe.
void defaultSignalsInChild();

// The environment a command gets (exposed for tests).
std::vector<std::string> commandEnv(const std::vector<std::string>& extra);

// "5m0s", "1h2m3s", "300ms" — the short duration form used in messages.
std::string formatDuration(std::chrono::milliseconds d);

}  // namespace zv
