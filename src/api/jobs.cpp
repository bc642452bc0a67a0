// Background jobs: de-duplicated by key, a thread each, stages and a capped live log,
// the whole table kept in var/jobs.json so that a restart can tell what was cut short.
#include "api/jobs.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "api/api.h"
#include "core/files.h"
#include "core/globals.h"
#include "core/locks.h"
#include "core/log.h"
#include "core/names.h"
#include "core/os.h"
#include "core/run.h"
#include "core/task.h"

namespace zv {

// Runs slow operations on tasks of their own while clients follow them by id. startJob enters a
// Job in the table and hands it to a task, the job function reports through progress and Write,
// and finish stores the outcome. jobsMu guards the table and the changing fields of its jobs; it
// is released before a job function is called. loadJobs replaces the whole table, so it belongs
// before the first startJob.
std::map<std::string, std::shared_ptr<Job>> jobTable;

namespace {

std::string jobsPath() {
  return homeDir + "/var/jobs.json";
}

// Drops the oldest bytes, so a log of 64,100 bytes loses its first 100.
void cutLog(std::string& log) {
  if (log.size() > kJobLogMax) log.erase(0, log.size() - kJobLogMax);
}

std::string clockNow() {
  auto t = localTime(Time::now());
  return fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
}

// Status, stage and outcome change under one lock, so a reader under jobsMu cannot see "done"
// without its result.
void finish(Job& j, Result<json::value> res) {
  std::scoped_lock lk(jobsMu);
  j.Updated = Time::now();
  if (res) {
    j.Status = JobStatus::done;
    j.Stage = "Готово";
    j.Result = std::move(*res);
  } else {
    j.Status = JobStatus::error;
    j.Stage = "Операция не выполнена";
    j.Error = res.error().text;
    j.Log += "\n" + j.Error + "\n";
    cutLog(j.Log);
  }
  saveJobsLocked();
}

struct JobID {
  std::string ID;
};
BOOST_DESCRIBE_STRUCT(JobID, (), (ID))

Result<json::value> jobsList(Req& r) {
  std::vector<Job> out;
  {
    std::scoped_lock lk(jobsMu);
    for (const auto& [id, j] : jobTable) {
      if (j->Owner != r.S.User) continue;
      out.push_back(*j);
      // Clears the copy only; the job in the table keeps its log, which jobs.get returns.
      out.back().Log.clear();
    }
  }
  // Runs on the copies after the lock is released, newest start first.
  std::stable_sort(out.begin(), out.end(),
                   [](const Job& a, const Job& b) { return a.Started > b.Started; });
  json::array a;
  for (const auto& j : out) a.push_back(toJSON(j));
  return a;
}

// Another owner's job gets the same answer as an unknown id, so the reply does not reveal that it
// exists.
Result<json::value> jobsGet(Req& r) {
  JobID q;
  if (auto s = r.Bind(q); !s) return std::unexpected(s.error());
  std::scoped_lock lk(jobsMu);
  auto it = jobTable.find(q.ID);
  if (it == jobTable.end() || it->second->Owner != r.S.User) return userErr("Задача не найдена");
  return toJSON(*it->second);
}

}  // namespace

void Job::progress(const std::string& stage) {
  std::scoped_lock lk(jobsMu);
  Stage = stage;
  Updated = Time::now();
  Log += "\n[" + clockNow() + "] " + stage + "\n";
  cutLog(Log);
  saveJobsLocked();
}

// The output reaches the file with the next save, at the latest in finish.
size_t Job::Write(std::string_view bytes) {
  std::scoped_lock lk(jobsMu);
  Log.append(bytes);
  cutLog(Log);
  Updated = Time::now();
  return bytes.size();
}

// The search for the key and the insertion share one lock, so two calls at once cannot both start
// the same job. If one is already running, the title, owner and function of this call go unused.
std::string startJob(const std::string& key, const std::string& title, const std::string& owner,
                     JobFn fn) {
  std::shared_ptr<Job> job;
  {
    std::scoped_lock lk(jobsMu);
    for (const auto& [id, j] : jobTable)
      if (j->Key == key && j->Status == JobStatus::running) return id;

    std::vector<std::shared_ptr<Job>> finished;
    for (const auto& [id, j] : jobTable)
      if (j->Status != JobStatus::running) finished.push_back(j);
    std::stable_sort(finished.begin(), finished.end(),
                     [](const auto& a, const auto& b) { return a->Started > b->Started; });
    // Only finished jobs can go. With 41 of them, indexes 39 and 40 are erased, the two that
    // started earliest.
    for (size_t i = kJobsKept; i < finished.size(); ++i) jobTable.erase(finished[i]->ID);

    job = std::make_shared<Job>();
    job->ID = randToken(16);
    job->Key = key;
    job->Owner = owner;
    job->Title = title;
    job->Status = JobStatus::running;
    job->Stage = "В очереди";
    job->Started = job->Updated = Time::now();
    jobTable[job->ID] = job;
    saveJobsLocked();
  }
  // The task shares ownership of the job, so it stays alive even if its table entry goes.
  // Exceptions become errors so that finish is reached; a job stuck in "running" would block its
  // key.
  spawnTask("задача " + title, [job, fn = std::move(fn)] {
    Result<json::value> res;
    try {
      res = fn(*job);
    } catch (const std::exception& e) {
      res = fail(std::string("Ошибка задачи: ") + e.what());
    } catch (...) {
      res = fail("Ошибка задачи: неизвестный сбой");
    }
    finish(*job, std::move(res));
  });
  return job->ID;
}

Status liveCommand(Job* job, std::chrono::milliseconds limit, const std::string& program,
                   const std::vector<std::string>& args) {
  if (!job) {
    auto r = runTimeout(limit, "", program, args);
    return r.toStatus();
  }
  Cmd c;
  c.program = program;
  c.args = args;
  c.limit = limit;
  c.drain = std::chrono::seconds(3);
  // Holds a bare pointer, so the job must outlive runCmd.
  c.sink = [job](std::string_view out) { job->Write(out); };
  RunResult r = runCmd(c);
  // Tested before the general error so that a timeout gets a message naming the limit.
  if (r.timedOut)
    return fail(fmt::format("{}: истекло время ожидания ({}). Подробности в журнале задачи",
                            program, formatDuration(limit)));
  if (!r.err) return {};
  // The runner's text starts with the program name; the job's message names it once.
  std::string why = firstLine(r.err->text);
  // With program "tar", the text "tar: broken" loses 5 characters and becomes "broken".
  if (why.starts_with(program + ": ")) why.erase(0, program.size() + 2);
  Error e = wrap(program + ": {}. Подробности в журнале задачи", *r.err);
  e.text = program + ": " + why + ". Подробности в журнале задачи";
  return std::unexpected(e);
}

// The lock parameter is not read; it makes callers have a PkgLock at hand.
Status installPackagesJob(Job* job, const PkgLock&, const std::vector<std::string>& packages) {
  Cmd c = pkgCommand(PkgOp::install, packages, true);
  return liveCommand(job, std::chrono::minutes(15), c.program, c.args);
}

// Rewrites the whole table under the caller's lock. A failed write is only logged, and the job
// carries on.
void saveJobsLocked() {
  json::object o;
  for (const auto& [id, j] : jobTable) o[id] = toJSON(*j);
  std::string path = jobsPath();
  if (auto s = writeFileRaw(path, encodeAPI(o), 0600); !s)
    logf("Не удалось сохранить журнал задач: {}", s.error().text);
}

// A missing or undecodable file leaves the table as it was.
void loadJobs() {
  std::scoped_lock lk(jobsMu);
  std::ifstream f(jobsPath(), std::ios::binary);
  if (!f) return;
  std::stringstream ss;
  ss << f.rdbuf();
  std::map<std::string, Job> loaded;
  if (!decodeInto(ss.str(), loaded)) return;
  jobTable.clear();
  Time now = Time::now();
  for (auto& [id, j] : loaded) {
    // The task of such a job ended with the old process. Left as "running", it would make startJob
    // return its id for that key without doing any work.
    if (j.Status == JobStatus::running) {
      j.Status = JobStatus::error;
      j.Error = "Панель была перезапущена. Проверьте состояние службы и повторите операцию.";
      j.Updated = now;
    }
    jobTable[id] = std::make_shared<Job>(std::move(j));
  }
  saveJobsLocked();
}

// Looks every 20 ms, releasing the lock in between so the job can report. Returns a copy, or
// nullptr for an unknown id; at the limit the copy still says "running", so callers must check
// Status.
std::shared_ptr<Job> waitJob(const std::string& id, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::scoped_lock lk(jobsMu);
      auto it = jobTable.find(id);
      if (it == jobTable.end()) return nullptr;
      if (it->second->Status != JobStatus::running || std::chrono::steady_clock::now() >= until)
        return std::make_shared<Job>(*it->second);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void registerJobs() {
  registerActions({
      {"jobs.list", "", jobsList},
      {"jobs.get", "", jobsGet},
  });
}

}  // namespace zv
