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
  std::thread([name = std::move(name), fn = std::move(fn)] { runGuarded(name, fn); }).detach();
}

}  // namespace zv
