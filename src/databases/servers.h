// Extra MySQL/MariaDB servers, each in a container bound to a loopback port of its own.
#pragma once
#include <chrono>
#include <functional>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "core/state.h"

namespace zv {

// Docker installed (docker.io, or Docker CE on the RHEL family) and its service running.
Status ensureDocker();
// Validates, records with status "installing" and starts the container in the background.
Result<DBServer> createDBServer(const std::string& type, const std::string& version);
// (Re)creates and starts the container and waits until the server answers over TCP.
Status startDBContainer(const DBServer& s);

// The dbservers.list answer; commands run with stateMu released.
json::value dbServersList();
// What the console may do with a container server; "delete" with `data` removes its data
// directory too.
enum class DBServerAction { start, stop, restart, remove, reinstall };
constexpr EnumNames<DBServerAction, 5> enumNames(DBServerAction) {
  return {{{DBServerAction::start, "start"},
           {DBServerAction::stop, "stop"},
           {DBServerAction::restart, "restart"},
           {DBServerAction::remove, "delete"},
           {DBServerAction::reinstall, "reinstall"}}};
}
// One of those actions named as text; "Неизвестное действие" for any other text.
Status dbServerAction(const std::string& name, const std::string& action, bool data);

// How long the first start is watched: 90 tries, 2 s apart (tests shorten it).
struct ReadyWait {
  int tries = 90;
  std::chrono::milliseconds pause = std::chrono::seconds(2);
};
void setReadyWaitForTests(ReadyWait w);
// Blocks until the background starts begun so far have recorded their outcome (tests).
void waitDBServerTasks();

}  // namespace zv
