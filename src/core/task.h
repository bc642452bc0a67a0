// The one way to start detached background work (jobs, installations, the periodic loops).
#pragma once
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace zv {

// Runs fn on its own detached thread. Whatever escapes it (an exception of any kind) is caught
// and logged with the task's name, so a failing background task never ends the process.
void spawnTask(std::string name, std::function<void()> fn);

// Tasks started through it can be waited for as a whole (tests wait for the background work
// they caused before looking at its outcome). Lives as long as the program: a task may end
// after anyone waited.
class TaskGroup {
 public:
  void spawn(std::string name, std::function<void()> fn);
  // Until no task of the group runs.
  void wait();

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;
};

// Runs fn once on the calling thread with the same catching and logging; returns false when
// something escaped. For loop bodies that must go on after one bad round.
bool runGuarded(const std::string& name, const std::function<void()>& fn);

}  // namespace zv
