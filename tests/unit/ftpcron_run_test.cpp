// cron.run's command for real: whatever a job prints, the answer holds its last bytes, with the
// blanks at its ends trimmed, and the job's failure still shows.
#include <gtest/gtest.h>

#include "core/globals.h"
#include "ftpcron/apply.h"

using namespace zv;

namespace {

TEST(CronRunNow, KeepsOnlyTheTailOfTheOutput) {
  demoMode = false;
  struct Case {
    std::string command;
    size_t size;       // of the answer's output
    std::string tail;  // how it ends
    bool ok;
  } cases[] = {
      // 8 MiB of chatter: only the last 20,000 bytes come back.
      {"head -c 8388608 /dev/zero | tr '\\0' a; echo; echo END", 20000, "a\nEND", true},
      {"echo '  short  '", 5, "short", true},
      {"printf 'x%.0s' $(seq 30000); echo; echo broken >&2; exit 3", 20000, "x\nbroken", false},
  };
  for (const auto& c : cases) {
    CronJob job;
    job.User = "root";
    job.Command = c.command;
    auto r = runJobNow(job, std::chrono::minutes(1), 20000);
    EXPECT_EQ(r.out.size(), c.size) << c.command;
    EXPECT_TRUE(r.out.ends_with(c.tail)) << c.command;
    EXPECT_EQ(r.ok(), c.ok) << c.command;
  }
}

}  // namespace
