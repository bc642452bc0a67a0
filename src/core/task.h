// The one way to start detached background work (jobs, installations, the periodic loops).
#pragma once
#include <functional>
#include <string>

namespace zv {

// Runs fn on its own detached thread. Whatever escapes it (an exception of any kind) is caught
// and logged with the task's name, so a failing background task never ends the process.
void spawnTask(std::string name, std::function<void()> fn);

// Runs fn once on the calling thread with the same catching and logging; returns false when
// something escaped. For loop bodies that must go on after one bad round.
bool runGuarded(const std::string& name, const std::function<void()>& fn);

}  // namespace zv
