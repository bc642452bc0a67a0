/*
 * Runs real programs, mostly bash one-liners, through runTimeout, run and execCommand, and checks
 * the status, merged output, error text and timeout flag that come back. These tests need bash,
 * cat, head and setsid on the machine and judge promptness by steady_clock bounds with wide
 * margins. The helpers commandEnv, systemPath and formatDuration are checked directly on what they
 * return. demoMode is process-wide, so the test that sets it clears it again before it ends.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "core/files.h"
#include "core/globals.h"
#include "core/names.h"
#include "core/run.h"
#include "support/eventually.h"

using namespace zv;
using zv::testing::eventually;
using namespace std::chrono;

TEST(Run, FailureKeepsLastBytesAndDescribesExit) {
  // 5000 bytes: 4999 'a' then 'Z' at the very end, and status 2.
  auto r =
      runTimeout(10s, "", "bash", {"-c", "head -c 4999 /dev/zero | tr '\\0' a; printf Z; exit 2"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.status, 2);
  // Of the 5000 bytes only the last 2000 survive, 1999 'a' and the closing Z, so the cut is made
  // at the front.
  EXPECT_EQ(r.out.size(), 2000u);
  EXPECT_EQ(r.out.back(), 'Z');
  EXPECT_EQ(firstLine(r.err->text), "bash: exit status 2");
  EXPECT_EQ(r.err->text, "bash: exit status 2\n" + r.out);
}

TEST(Run, SuccessTrimsAndMergesStreamsInOrder) {
  // The merged stream is two spaces, "one", "two", "three" and an empty line; the outer blanks go
  // and the inner line breaks stay.
  auto r = runTimeout(10s, "", "bash", {"-c", "echo '  one'; echo two >&2; echo three; echo"});
  ASSERT_TRUE(r.ok()) << r.err->text;
  EXPECT_EQ(r.out, "one\ntwo\nthree");
}

TEST(Run, InputGoesToStdinAndEmptyInputIsEmptyStdin) {
  auto r = runTimeout(10s, "секрет\nline2\n", "cat", {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.out, "секрет\nline2");
  auto empty = runTimeout(5s, "", "cat", {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.out, "");
}

TEST(Run, LargeInputToProgramThatStopsReadingDoesNotKillUs) {
  // 4 MiB is far more than a pipe holds, so head exits with input still unwritten. Writing on to
  // the closed pipe raises SIGPIPE, which by default would end the test process itself.
  std::string big(4 << 20, 'x');
  auto r = runTimeout(10s, big, "head", {"-c", "3"});
  ASSERT_TRUE(r.ok()) << r.err->text;
  EXPECT_EQ(r.out, "xxx");
}

TEST(Run, LimitKillsTheWholeGroupAndReturnsPromptly) {
  auto t0 = steady_clock::now();
  // $! prints the pid of the background sleep, which is how the test can look for that process
  // after the kill.
  auto r = runTimeout(1s, "", "bash", {"-c", "sleep 30 & echo $!; sleep 30"});
  auto took = steady_clock::now() - t0;
  EXPECT_LT(took, 3s);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(firstLine(r.err->text), "bash: signal: killed");
  // The forked sleeper was killed with its parent, not left running.
  pid_t child = std::stoi(r.out);
  // An empty stat means the pid is gone. State Z, which follows the parenthesised command name, is
  // a killed process not yet reaped, and counts as ended too.
  bool gone = eventually([&] {
    std::string stat = readFile("/proc/" + std::to_string(child) + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  });
  EXPECT_TRUE(gone) << "pid " << child << " still runs";
}

TEST(Run, DaemonHoldingThePipeIsNotWaitedFor) {
  // A successful command that leaves a detached child on its output, as service scripts do.
  auto t0 = steady_clock::now();
  Cmd c;
  c.program = "bash";
  c.args = {"-c", "setsid sleep 5 & echo done"};
  // setsid moves the sleeper out of the command's session, and it holds the output pipe open for 5
  // s. Returning within 3 s shows that end of file on the pipe is not awaited.
  c.drain = 300ms;
  auto r = execCommand(c);
  EXPECT_LT(steady_clock::now() - t0, 3s);
  ASSERT_TRUE(r.ok()) << r.err->text;
  EXPECT_EQ(r.out, "done");
}

TEST(Run, MissingProgramIsAnError) {
  auto r = run("zv-no-such-program", {"x"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(firstLine(r.err->text),
            "zv-no-such-program: exec: \"zv-no-such-program\": executable file not found in $PATH");
}

TEST(Run, EnvironmentNamesOnceLaterWinsNoLcAll) {
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  setenv("LANG", "ru_RU.UTF-8", 1);
  setenv("ZV_INHERITED", "kept", 1);
  // LANG arrives both from the process and from the list, and ZV_X twice in the list, which covers
  // both kinds of duplicate.
  auto env = commandEnv({"ZV_X=1", "ZV_X=2", "LANG=en_US.UTF-8"});
  auto count = [&](std::string_view name) {
    int n = 0;
    for (auto& e : env) n += e.starts_with(std::string(name) + "=");
    return n;
  };
  auto value = [&](std::string_view name) {
    for (auto& e : env)
      if (e.starts_with(std::string(name) + "=")) return e.substr(name.size() + 1);
    return std::string("<none>");
  };
  EXPECT_EQ(count("LC_ALL"), 0);
  EXPECT_EQ(count("LANG"), 1);
  EXPECT_EQ(value("LANG"), "en_US.UTF-8");
  EXPECT_EQ(count("ZV_X"), 1);
  EXPECT_EQ(value("ZV_X"), "2");
  EXPECT_EQ(value("DEBIAN_FRONTEND"), "noninteractive");
  EXPECT_EQ(value("ZV_INHERITED"), "kept");

  // And what a started program really sees.
  auto r = runTimeout(5s, "", "bash", {"-c", "echo \"$LANG|${LC_ALL-unset}|$ZV_SECRET\""},
                      {"ZV_SECRET=a", "ZV_SECRET=b"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.out, "C.UTF-8|unset|b");
  unsetenv("LC_ALL");
  unsetenv("ZV_INHERITED");
}

TEST(Run, DemoModeRunsNothing) {
  demoMode = true;
  auto r = run("false", {});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(have("zv-no-such-program"));
  demoMode = false;
  EXPECT_FALSE(have("zv-no-such-program"));
  EXPECT_TRUE(have("bash"));
}

TEST(Run, SinkGetsOutputAsItArrives) {
  std::string seen;
  Cmd c;
  c.program = "bash";
  c.args = {"-c", "echo a; echo b; exit 3"};
  c.sink = [&](std::string_view s) { seen += s; };
  auto r = execCommand(c);
  EXPECT_EQ(seen, "a\nb\n");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(firstLine(r.err->text), "bash: exit status 3");
}

TEST(Run, SystemPathPutsFixedHeadFirstOnce) {
  // The empty entry, /usr/bin and /bin (already in the head) and the second /opt/x/bin drop out;
  // the rest keep their order.
  EXPECT_EQ(systemPath("/opt/x/bin::/usr/bin:/bin:/opt/x/bin:/snap/bin"),
            "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:/opt/x/bin:/snap/bin");
  EXPECT_EQ(systemPath(""), "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
}

TEST(Run, FormatDuration) {
  // 3723004 ms is 3600000 + 120000 + 3004, hence 1h2m3.004s. Zero smaller units are still written
  // after a larger one, as in 5m0s.
  struct {
    milliseconds d;
    const char* want;
  } cases[] = {{5min, "5m0s"},   {1h, "1h0m0s"}, {1500ms, "1.5s"},
               {300ms, "300ms"}, {0ms, "0s"},    {3723004ms, "1h2m3.004s"},
               {30min, "30m0s"}};
  for (auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.d.count();
}
