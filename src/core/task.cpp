/*
 * Runs background work on detached threads and counts the tasks of a group. A group raises its
 * count before the thread exists and lowers it as the task unwinds, so wait, which sleeps until
 * the count is zero, also covers tasks that have not begun to run.
 */
#include "core/task.h"

#include <exception>
#include <thread>

#include "core/log.h"

namespace zv {

bool runGuarded(const std::string& name, const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    logf("фоновая задача «{}» прервана: {}", name, e.what());
  } catch (...) {
    logf("фоновая задача «{}» прервана: неизвестный сбой", name);
  }
  return false;
}

void spawnTask(std::string name, std::function<void()> fn) {
  // The lambda owns name and fn, since the caller's frame may be gone before the thread runs.
  std::thread([name = std::move(name), fn = std::move(fn)] { runGuarded(name, fn); }).detach();
}

void TaskGroup::spawn(std::string name, std::function<void()> fn) {
  {
    std::scoped_lock lk(mu_);
    ++running_;
  }
  auto finished = [this] {
    std::scoped_lock lk(mu_);
    if (--running_ == 0) idle_.notify_all();
  };
  try {
    // The count drops however the task ends: runGuarded catches what escapes fn.
    spawnTask(std::move(name), [finished, fn = std::move(fn)] {
      struct Done {
        decltype(finished) f;
        ~Done() { f(); }
      } done{finished};
      fn();
    });
  } catch (...) {
    finished();  // no thread: nothing will end
    throw;
  }
}

void TaskGroup::wait() {
  std::unique_lock lk(mu_);
  idle_.wait(lk, [this] { return running_ == 0; });
}

}  // namespace zv
