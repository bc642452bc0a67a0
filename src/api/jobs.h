// Long operations run as background jobs with stages and a live log, kept in var/jobs.json.
#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "core/error.h"
#include "core/json.h"

namespace zv {

class PkgLock;

inline constexpr size_t kJobLogMax = 64000;
inline constexpr size_t kJobsKept = 39;

enum class JobStatus { running, done, error };
constexpr EnumNames<JobStatus, 3> enumNames(JobStatus) {
  return {
      {{JobStatus::running, "running"}, {JobStatus::done, "done"}, {JobStatus::error, "error"}}};
}

struct Job {
  std::string ID;
  std::string Key;
  std::string Owner;
  std::string Title;
  JobStatus Status = JobStatus::running;
  std::string Stage;
  std::string Log;
  std::string Error;
  json::value Result;
  ::zv::Time Started;
  ::zv::Time Updated;
  static constexpr const char* omitEmpty[] = {"error", "result"};

  // Records a new stage (and a "[HH:MM:SS] stage" log line) and saves the table.
  void progress(const std::string& stage);
  // Appends raw output to the log (cut to its last 64000 bytes); does not save.
  size_t Write(std::string_view bytes);
};
BOOST_DESCRIBE_STRUCT(Job, (),
                      (ID, Key, Owner, Title, Status, Stage, Log, Error, Result, Started, Updated))

using JobFn = std::function<::zv::Result<json::value>(Job&)>;

extern std::map<std::string, std::shared_ptr<Job>> jobTable;  // jobsMu

// Returns the id of a running job with the same key, or starts a new one in its own thread.
std::string startJob(const std::string& key, const std::string& title, const std::string& owner,
                     JobFn fn);
// Output into the job's log while it runs; without a job, plain runTimeout.
Status liveCommand(Job* job, std::chrono::milliseconds limit, const std::string& program,
                   const std::vector<std::string>& args);
// The caller holds the package lock: a job installs as one step of a longer installation.
Status installPackagesJob(Job* job, const PkgLock& lock, const std::vector<std::string>& packages);
void saveJobsLocked();
void loadJobs();
void registerJobs();

// Blocks until the job leaves "running" (tests and subcommands).
std::shared_ptr<Job> waitJob(const std::string& id, std::chrono::milliseconds limit);

}  // namespace zv
