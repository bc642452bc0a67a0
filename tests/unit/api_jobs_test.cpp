// Job rules: de-duplication, pruning, the log cap, restart recovery, owner checks, commands.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

#include "api/api.h"
#include "api/jobs.h"
#include "core/globals.h"
#include "core/locks.h"
#include "core/os.h"
#include "core/run.h"
#include "support/clock.h"
#include "support/files.h"
#include "support/scratch.h"

using namespace zv;
using zv::testing_files::slurp;
namespace fs = std::filesystem;

namespace {

// Runs the real job code against a scratch home. The job table and the action table belong to the
// whole process, so what one test leaves there is seen by the next; each test that starts a job
// must also wait for it, or its thread would still be at work when TearDown removes the directory.
class Jobs : public zv::testing::ScratchRoot {
 protected:
  Jobs() : ScratchRoot("jobs") {}
  void SetUp() override {
    ScratchRoot::SetUp();
    setRunner(nullptr);  // the job commands here run for real (sh, sleep)
    std::scoped_lock lk(jobsMu);
    // Jobs left by an earlier test would spoil the exact table sizes checked below (41 and 2).
    jobTable.clear();
  }
  std::string jobsFile() const { return homeDir + "/var/jobs.json"; }
  size_t tableSize() {
    std::scoped_lock lk(jobsMu);
    return jobTable.size();
  }
  // Calls the action's function directly, with no server, login or session in between: `user`
  // stands in for the session's owner. The actions are registered on the first call that misses
  // the name; a name still unknown after that makes at() throw.
  Result<json::value> callAction(const std::string& name, const std::string& user,
                                 const std::string& body) {
    if (!apiTable.count(name)) registerJobs();
    Req r;
    r.S.User = user;
    r.body = body;
    r.action = name;
    return apiTable.at(name).fn(r);
  }
};

// A job function that succeeds at once with `v`. The value is captured by copy, since the job runs
// after this call has returned.
JobFn instant(json::value v = nullptr) {
  return [v](Job&) -> Result<json::value> { return v; };
}

TEST_F(Jobs, SameKeyWhileRunningFollowsTheFirstJob) {
  std::atomic<int> calls = 0;
  std::promise<void> release;
  // Holds the first job open, so the second start surely meets it running. Without the gate the
  // first could finish in between, and the same key would rightly give a new id.
  auto gate = release.get_future().share();
  auto fn = [&](Job& j) -> Result<json::value> {
    ++calls;
    j.progress("Шаг один");
    gate.wait();
    return json::value("готово");
  };
  std::string a = startJob("site:a.example", "Сайт a.example", "admin", fn);
  std::string b = startJob("site:a.example", "Сайт a.example", "admin", fn);
  EXPECT_EQ(a, b);
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}")));
  release.set_value();
  auto j = waitJob(a, std::chrono::seconds(5));
  ASSERT_TRUE(j);
  // One call for two starts: the second function was dropped, not queued behind the first.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(j->Status, JobStatus::done);
  EXPECT_EQ(j->Stage, "Готово");
  EXPECT_EQ(j->Result, json::value("готово"));
  EXPECT_TRUE(std::regex_search(j->Log, std::regex(R"(^\n\[\d\d:\d\d:\d\d\] Шаг один\n$)")))
      << j->Log;
  // Finished: the same key starts a new job.
  std::string c = startJob("site:a.example", "Сайт a.example", "admin", instant());
  EXPECT_NE(c, a);
  waitJob(c, std::chrono::seconds(5));
}

// Each job is waited for before the next starts, so they finish in index order. Starting a job
// drops finished ones beyond 39: of k0 to k49, k0 to k10 go and k11 to k49 stay. With the two
// still blocked that makes 39 + 2 = 41, as running jobs are outside the limit.
TEST_F(Jobs, StartKeepsTheNewest39FinishedAndAllRunning) {
  std::vector<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    ids.push_back(startJob("k" + std::to_string(i), "t", "admin", instant()));
    ASSERT_EQ(waitJob(ids.back(), std::chrono::seconds(5))->Status, JobStatus::done);
  }
  std::promise<void> release;
  auto gate = release.get_future().share();
  // Takes its own copy of the shared future, so one set_value frees both jobs.
  auto blocked = [gate](Job&) -> Result<json::value> {
    gate.wait();
    return json::value(nullptr);
  };
  std::string running = startJob("running", "t", "admin", blocked);
  std::string last = startJob("last", "t", "admin", blocked);
  {
    std::scoped_lock lk(jobsMu);
    EXPECT_EQ(jobTable.size(), 41u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(jobTable.count(ids[i]), i >= 11 ? 1u : 0u) << i;
    EXPECT_EQ(jobTable.count(running), 1u);
    EXPECT_EQ(jobTable.count(last), 1u);
  }
  release.set_value();
  waitJob(running, std::chrono::seconds(5));
  waitJob(last, std::chrono::seconds(5));
}

// Writes 100 × 1000 = 100000 bytes, well past the cap. The error text is added after the output
// and counts towards the cap, so the oldest output makes way for it and the reason of the failure
// is still in the log.
TEST_F(Jobs, FailureAfterLongOutputKeepsTheLast64000Bytes) {
  std::string id = startJob("big", "t", "admin", [](Job& j) -> Result<json::value> {
    std::string chunk(1000, 'x');
    for (int i = 0; i < 100; ++i) {
      chunk[0] = char('a' + i % 26);
      // Write reports the full length even when the log drops older bytes to fit it.
      EXPECT_EQ(j.Write(chunk), chunk.size());
    }
    return fail("сборка не удалась");
  });
  auto j = waitJob(id, std::chrono::seconds(5));
  ASSERT_TRUE(j);
  EXPECT_EQ(j->Status, JobStatus::error);
  EXPECT_EQ(j->Stage, "Операция не выполнена");
  EXPECT_EQ(j->Error, "сборка не удалась");
  EXPECT_EQ(j->Log.size(), kJobLogMax);
  // The output ended without a line break, so one is put before the error.
  EXPECT_TRUE(j->Log.ends_with("x\nсборка не удалась\n"));
}

TEST_F(Jobs, CutMaySplitACharacter) {
  std::string id = startJob("utf8", "t", "admin", [](Job& j) -> Result<json::value> {
    std::string s;
    while (s.size() < 70000) s += "я";  // two bytes each
    // The "!" makes the cut odd: 70001 - 64000 = 6001 bytes go, which is 3000 whole letters and
    // the first byte (0xD1) of the next, leaving 0x8F in front. Without it 6000 bytes would go and
    // the cut would fall between letters.
    j.Write(s + "!");
    return json::value(nullptr);
  });
  auto j = waitJob(id, std::chrono::seconds(5));
  EXPECT_EQ(j->Log.size(), kJobLogMax);
  // 70001 bytes written, 64000 kept: the cut falls inside a character.
  EXPECT_EQ(static_cast<unsigned char>(j->Log[0]), 0x8F);
}

// A thrown exception ends only its job and gets a prefix in the error, while the text of a
// returned fail() is kept as it is.
TEST_F(Jobs, ExceptionInAJobBecomesItsError) {
  std::string id = startJob("crash", "t", "admin", [](Job&) -> Result<json::value> {
    throw std::runtime_error("нет памяти");
  });
  auto j = waitJob(id, std::chrono::seconds(5));
  EXPECT_EQ(j->Status, JobStatus::error);
  EXPECT_EQ(j->Error, "Ошибка задачи: нет памяти");
}

TEST_F(Jobs, RestartMarksRunningJobsFailedAndKeepsTheRest) {
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::string done = startJob("done", "t", "admin", instant(json::value(5)));
  waitJob(done, std::chrono::seconds(5));
  // The job's function is released only when its task has ended (after the job's final save),
  // so its last owner says when the task is over; the job itself may be gone by then.
  auto taskOver = std::make_shared<std::promise<void>>();
  auto taskOverF = taskOver->get_future();
  // The deleter runs when the last copy of this pointer goes, and the job's function holds one.
  auto over = std::shared_ptr<int>(new int(0), [taskOver](int* p) {
    delete p;
    taskOver->set_value();
  });
  std::string running = startJob("run", "t", "admin", [gate, over](Job&) -> Result<json::value> {
    gate.wait();
    return json::value(nullptr);
  });
  // Drops the test's own copy. Kept, it would live to the end of the test and the wait at the
  // bottom would run out.
  over.reset();
  std::string saved;
  {
    // Plays the restart: the file is written while the job is still blocked, so it says "running",
    // and the table is emptied under the same lock, as in a new process.
    std::scoped_lock lk(jobsMu);
    saveJobsLocked();
    jobTable.clear();
  }
  loadJobs();
  {
    std::scoped_lock lk(jobsMu);
    ASSERT_EQ(jobTable.size(), 2u);
    EXPECT_EQ(jobTable.at(done)->Status, JobStatus::done);
    EXPECT_EQ(jobTable.at(done)->Result, json::value(5));
    EXPECT_EQ(jobTable.at(running)->Status, JobStatus::error);
    EXPECT_EQ(jobTable.at(running)->Error,
              "Панель была перезапущена. Проверьте состояние службы и повторите операцию.");
    // Emptied again, so that the second load can take its two jobs only from the file.
    jobTable.clear();
  }
  // The file was rewritten with the failure recorded.
  loadJobs();
  EXPECT_EQ(tableSize(), 2u);
  std::string text = slurp(jobsFile());
  EXPECT_EQ(text.find("\"status\":\"running\""), std::string::npos);
  // Exactly 0600: the log and result of a job are for the owner of the file alone.
  EXPECT_EQ(fs::status(jobsFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Not before the checks above: the freed job saves the table, which would rewrite the file they
  // read.
  release.set_value();
  // The cut-short job still ends and saves its table: let it, before the directory goes.
  EXPECT_EQ(taskOverF.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

TEST_F(Jobs, BrokenFileStartsEmptyAndIsLeftAlone) {
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // loadJobs reads it.
  std::ofstream(jobsFile()) << "{not json";
  loadJobs();
  EXPECT_EQ(tableSize(), 0u);
  std::string text = slurp(jobsFile());
  EXPECT_EQ(text, "{not json");
}

TEST_F(Jobs, ActionsShowOnlyTheCallersJobs) {
  zv::testing::TestClock clock;
  std::string mine = startJob("a", "мой", "admin", [](Job& j) -> Result<json::value> {
    j.Write("секретный вывод");
    return json::value(nullptr);
  });
  waitJob(mine, std::chrono::seconds(5));
  clock.advance(1);  // the list is newest first
  std::string newer = startJob("b", "мой новый", "admin", instant());
  waitJob(newer, std::chrono::seconds(5));
  std::string theirs = startJob("c", "чужой", "other", instant());
  waitJob(theirs, std::chrono::seconds(5));

  // Another user's job reads as not found, with the error marked as one to show to the user.
  auto other = callAction("jobs.get", "admin", R"({"id":")" + theirs + R"("})");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text, "Задача не найдена");
  EXPECT_TRUE(other.error().isUser());

  auto got = callAction("jobs.get", "admin", R"({"id":")" + mine + R"("})");
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->at("log"), json::value("секретный вывод"));
  // An empty error and a null result are left out of the answer, not sent as empty values.
  EXPECT_FALSE(got->as_object().contains("error"));
  EXPECT_FALSE(got->as_object().contains("result"));

  auto list = callAction("jobs.list", "admin", "{}");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->as_array().size(), 2u);
  EXPECT_EQ(list->as_array()[0].at("id"), json::value(newer));
  EXPECT_EQ(list->as_array()[1].at("id"), json::value(mine));
  // The list blanks the log, though this job has one; only jobs.get gives it.
  EXPECT_EQ(list->as_array()[1].at("log"), json::value(""));
}

TEST_F(Jobs, InstallPackagesCommandLines) {
  // In demo mode the command line goes to the job's log instead of being run, so comparing the
  // whole log checks every argument and its order.
  demoMode = true;
  struct Case {
    std::string family, line;
  } cases[] = {
      {"debian",
       "[demo] apt-get -o Acquire::http::Timeout=20 -o Acquire::https::Timeout=20 -o "
       "Acquire::Retries=1 -o DPkg::Lock::Timeout=60 -o APT::Update::Error-Mode=any install -y "
       "--no-install-recommends postfix dovecot-core\n"},
      {"rhel",
       "[demo] dnf --setopt=timeout=20 --setopt=retries=1 install -y postfix dovecot-core\n"},
  };
  for (const auto& c : cases) {
    // The job's thread reads this global; waiting for each job before the next turn keeps the
    // write from racing with it.
    osInfo.Family = *enumFrom<OSFamily>(c.family);
    std::string id = startJob("mail:" + c.family, "t", "admin", [](Job& j) -> Result<json::value> {
      PkgLock lock;
      if (auto s = installPackagesJob(&j, lock, {"postfix", "dovecot-core"}); !s)
        return std::unexpected(s.error());
      return json::value(nullptr);
    });
    auto j = waitJob(id, std::chrono::seconds(5));
    EXPECT_EQ(j->Status, JobStatus::done) << c.family;
    EXPECT_EQ(j->Log, c.line);
  }
}

TEST_F(Jobs, LiveCommandStreamsOutputAndNamesFailures) {
  std::string id = startJob("live", "t", "admin", [](Job& j) -> Result<json::value> {
    if (auto s = liveCommand(&j, std::chrono::seconds(10), "sh",
                             {"-c", "echo начало; echo ошибка >&2; exit 3"});
        !s)
      return std::unexpected(s.error());
    return json::value(nullptr);
  });
  auto j = waitJob(id, std::chrono::seconds(10));
  EXPECT_EQ(j->Error, "sh: exit status 3. Подробности в журнале задачи");
  EXPECT_NE(j->Log.find("начало\n"), std::string::npos) << j->Log;
  EXPECT_NE(j->Log.find("ошибка\n"), std::string::npos) << j->Log;

  // A job of its own, outside the table: liveCommand needs only something to write to.
  Job k;
  auto t0 = std::chrono::steady_clock::now();
  // Both sleeps inherit the shell's output. Ending just the shell at the limit would leave them
  // holding it open for 30 s, which the 5 s bound below would show.
  auto s = liveCommand(&k, std::chrono::milliseconds(300), "sh", {"-c", "sleep 30 & sleep 30"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "sh: истекло время ожидания (300ms). Подробности в журнале задачи");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));

  // Reports a timeout at once, so the message for a five-minute limit is checked without waiting.
  // The runner's own "signal: killed" must give way to the timeout text.
  setRunner([](const Cmd& c) {
    RunResult r;
    r.timedOut = true;
    r.err = Error{c.program + ": signal: killed\n"};
    return r;
  });
  auto limited = liveCommand(&k, std::chrono::minutes(5), "certbot", {"renew"});
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().text,
            "certbot: истекло время ожидания (5m0s). Подробности в журнале задачи");
}

}  // namespace
