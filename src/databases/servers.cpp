// Container database servers: records under stateMu, docker commands always outside it.
#include "databases/servers.h"

#include <algorithm>
#include <thread>

#include "core/change.h"
#include "core/files.h"
#include "core/find.h"
#include "core/globals.h"
#include "core/locks.h"
#include "core/log.h"
#include "core/names.h"
#include "core/notices.h"
#include "core/os.h"
#include "core/run.h"
#include "core/state.h"
#include "core/task.h"
#include "databases/model.h"
#include "databases/pma.h"

namespace zv {

namespace {

// Guards readyWait, which a test may replace while background starts read it. startDBContainer
// holds it only long enough to copy the value, never during the wait itself.
std::mutex readyMu;
ReadyWait readyWait;

// Container starts nobody waits for; tests wait for them through waitDBServerTasks.
TaskGroup dbTasks;

// `input` is the text handed to the command; the readiness probe passes its "SELECT 1;" this way.
RunResult runLine(const Cmd& c, std::chrono::milliseconds limit, const std::string& input = "") {
  return runTimeout(limit, input, c.program, c.args, c.env);
}

// The caller must hold stateMu. The result is a copy, so it stays usable after the lock is
// released and the list changes.
std::optional<DBServer> findServerLocked(const std::string& name) {
  if (const DBServer* s = find(state.DBServers, &DBServer::Name, name)) return *s;
  return std::nullopt;
}

// Records the outcome of a start on the server of that name, if it still exists.
bool recordStart(const std::string& name, const Status& st, bool notify) {
  // Takes stateMu itself, so it must be called with the lock free, as the background tasks do.
  std::scoped_lock lk(stateMu);
  DBServer* it = find(state.DBServers, &DBServer::Name, name);
  // The server may have been deleted while its container was starting; then there is nothing to
  // record and no notice is added.
  if (!it) return false;
  const std::string what = "Сервер БД " + std::string(enumString(it->Type)) + " " + it->Version;
  if (st) {
    // Success also clears the error of an earlier failed start, which dbServersList would
    // otherwise go on showing.
    it->Status = DBServerStatus::active;
    it->Error.clear();
    if (notify)
      addNotice(NoticeLevel::info, "", what + " запущен на порту " + std::to_string(it->Port));
  } else {
    it->Status = DBServerStatus::error;
    // The record keeps the whole text, container log lines included, while the notice gets only
    // the first line.
    it->Error = st.error().text;
    if (notify)
      addNotice(NoticeLevel::error, "", what + " не запущен: " + firstLine(st.error().text));
  }
  // The outcome of work already done: memory keeps what happened even when the file cannot.
  saveNotices();
  // True means the record was found, not that the start succeeded.
  return true;
}

}  // namespace

// A wait loop already running keeps the copy it took; only starts that reach their copy later use
// the new values.
void setReadyWaitForTests(ReadyWait w) {
  std::scoped_lock lk(readyMu);
  readyWait = w;
}

void waitDBServerTasks() {
  dbTasks.wait();
}

Status ensureDocker() {
  if (!have("docker")) {
    // Held to the end of this block, so it covers the installation and is released before the
    // service is enabled.
    PkgLock lock;
    Status st;
    if (rhel()) {
      // The address is a setting: in the option's own argument it can never become an option.
      st = run("dnf", {"config-manager", "--add-repo=" + repoSettings().DockerCE}).toStatus();
      // The docker-ce packages come from the repository just added, so a failed add skips this
      // step and its error is reported below.
      if (st) st = pkgInstall(lock, {"docker-ce", "docker-ce-cli", "containerd.io"});
    } else {
      st = pkgInstall(lock, {"docker.io"});
    }
    if (!st) return userErr("Не удалось установить Docker: {}", firstLine(st.error().text));
  }
  // Runs on each successful pass, even when Docker was installed already, so a stopped service is
  // dealt with too.
  return service(ServiceVerb::enable, "docker");
}

// Blocks until the server answers or the tries run out, which can take many minutes: call it with
// stateMu free. It works from the record passed in and leaves the state alone; callers store the
// outcome through recordStart.
Status startDBContainer(const DBServer& s) {
  if (auto st = ensureDocker(); !st) return st;
  if (auto st = mkdirAll(dbDataDir(s.Name), 0700); !st) return st;
  (void)run("docker", {"rm", "-f", containerName(s.Name)});
  // Docker refuses a second container of the same name, hence the removal just before; its result
  // is ignored because a first start has nothing to remove. The limit is long because docker run
  // also downloads an image the host lacks.
  if (RunResult r = runLine(dockerRunCommand(s), std::chrono::minutes(20)); r.err)
    return std::unexpected(*r.err);
  ReadyWait w;
  {
    std::scoped_lock lk(readyMu);
    w = readyWait;
  }
  const Cmd ready = readyCommand(s);
  // With the defaults there are 90 probes and 89 pauses of 2 s, so 178 s plus the time the probes
  // take. The last try is not followed by a pause.
  for (int i = 0; i < w.tries; ++i) {
    if (runLine(ready, kDefaultLimit, "SELECT 1;").ok()) return {};
    if (i + 1 < w.tries) std::this_thread::sleep_for(w.pause);
  }
  // The container is left in place after the failure, so its last 20 log lines can go into the
  // error.
  RunResult logs = run("docker", {"logs", "--tail", "20", containerName(s.Name)});
  return userErr("сервер не ответил за 3 минуты: {}", logs.out);
}

// Returns once the record is saved, with status "installing"; the real outcome reaches the record
// later through recordStart.
Result<DBServer> createDBServer(const std::string& typeName, const std::string& version) {
  auto type = enumFrom<DBType>(typeName);
  if (!type || !knownDBVersion(typeName, version))
    return userErr("Неизвестная версия {} {}", typeName, version);
  DBServer s;
  {
    // The duplicate check, the choice of port and the insertion share one lock, so two requests at
    // once cannot take the same name or port.
    std::scoped_lock lk(stateMu);
    StateChange change;
    s.Name = dbServerName(*type, version);
    if (findServerLocked(s.Name)) return userErr("Сервер {} {} уже добавлен", typeName, version);
    s.Type = *type;
    s.Version = version;
    // Servers still installing count as well, because their records are in the list before their
    // containers exist.
    s.Port = nextDBPort(state.DBServers);
    s.RootPass = randPass(24);
    s.Created = Time::now();
    s.Status = DBServerStatus::installing;
    state.DBServers.push_back(s);
    // The task below is spawned only after this succeeds, so no container is started for a record
    // that was not saved.
    if (auto st = change.commit(); !st) return std::unexpected(st.error());
  }
  // Captures a copy, since this function returns while the task is still running.
  dbTasks.spawn("db-server " + s.Name, [s] {
    Status st = startDBContainer(s);
    recordStart(s.Name, st, true);
    if (st) refreshPMAConfig();
  });
  return s;
}

json::value dbServersList() {
  int64_t mainDBs = 0;
  std::vector<std::pair<DBServer, int64_t>> servers;
  {
    std::scoped_lock lk(stateMu);
    for (const auto& s : state.DBServers) {
      // DB.Server holds the server's name; databases with an empty one belong to the main server
      // and are counted separately below.
      int64_t n = std::count_if(state.DBs.begin(), state.DBs.end(),
                                [&](const DB& d) { return d.Server == s.Name; });
      servers.emplace_back(s, n);
    }
    mainDBs = std::count_if(state.DBs.begin(), state.DBs.end(),
                            [](const DB& d) { return d.Server.empty(); });
  }
  std::stable_sort(servers.begin(), servers.end(),
                   [](const auto& a, const auto& b) { return a.first.Port < b.first.Port; });

  // Demo mode shows a fixed version and runs no mysql command.
  const std::string version = demoMode
                                  ? "10.11.6-MariaDB"
                                  : trim(run("mysql", {"-N", "-B", "-e", "SELECT VERSION();"}).out);
  json::array rows;
  // Keys in sorted order, like every map the API answers with.
  rows.emplace_back(json::object{{"active", serviceActive("mariadb")},
                                 {"dbs", mainDBs},
                                 {"host", "localhost"},
                                 {"main", true},
                                 {"name", ""},
                                 {"port", kMainDBPort},
                                 {"title", kMainServerLabel},
                                 {"type", "mariadb"},
                                 {"version", version}});
  for (const auto& [s, n] : servers) {
    // Docker is asked only about records marked active. Stopping a container does not change its
    // record, so a stopped server shows active false beside status "active".
    bool active = s.Status == DBServerStatus::active;
    if (active && !demoMode)
      active =
          trim(run("docker", {"inspect", "-f", "{{.State.Running}}", containerName(s.Name)}).out) ==
          "true";
    rows.emplace_back(json::object{{"active", active},
                                   {"dbs", n},
                                   {"error", s.Error},
                                   {"host", "127.0.0.1"},
                                   {"name", s.Name},
                                   {"port", s.Port},
                                   {"status", enumString(s.Status)},
                                   {"title", dbTypeTitle(s.Type) + " " + s.Version},
                                   {"type", enumString(s.Type)},
                                   {"version", s.Version}});
  }
  // Keyed by the same type text that createDBServer accepts, so the console can send a choice back
  // unchanged.
  json::object versions;
  for (const auto& t : dbVersions()) {
    json::array v;
    for (const auto& x : t.versions) v.emplace_back(x);
    versions[enumString(t.type)] = std::move(v);
  }
  return json::object{
      {"rows", std::move(rows)}, {"versions", std::move(versions)}, {"docker", have("docker")}};
}

Status dbServerAction(const std::string& name, const std::string& action, bool data) {
  std::optional<DBServer> s;
  bool hasDBs = false;
  {
    std::scoped_lock lk(stateMu);
    s = findServerLocked(name);
    // An empty DB.Server means the main server, so an empty name must not match those databases.
    hasDBs = std::any_of(state.DBs.begin(), state.DBs.end(),
                         [&](const DB& d) { return !name.empty() && d.Server == name; });
  }
  if (!s) return userErr("Сервер не найден");
  const auto verb = enumFrom<DBServerAction>(action);
  if (!verb) return userErr("Неизвестное действие");
  const std::string container = containerName(s->Name);
  using enum DBServerAction;
  if (*verb == start || *verb == stop || *verb == restart) {
    // These three action texts are also docker's own subcommands, so the text is passed on as it
    // is; "delete" and "reinstall" need branches of their own.
    if (RunResult r = run("docker", {action, container}); r.err) return std::unexpected(*r.err);
    return {};
  }
  if (*verb == remove) {
    // Checked before the container is touched, and again under the lock below, because stateMu is
    // free while docker works.
    if (hasDBs) return userErr("На сервере есть базы — сначала удалите их");
    (void)run("docker", {"rm", "-f", container});
    // If this removal fails the record stays, so the delete can be repeated: removing a container
    // that is already gone is ignored.
    if (data)
      if (auto st = removeAll(dbDataDir(s->Name)); !st) return st;
    {
      std::scoped_lock lk(stateMu);
      // A database created on it meanwhile keeps the record: DB.Server must name a server.
      if (std::any_of(state.DBs.begin(), state.DBs.end(),
                      [&](const DB& d) { return d.Server == s->Name; }))
        return userErr("На сервере есть базы — сначала удалите их");
      StateChange change;
      std::erase_if(state.DBServers, [&](const DBServer& x) { return x.Name == s->Name; });
      // The container is gone already and cannot come back: say so, the record stays.
      if (auto st = change.commit(); !st)
        return std::unexpected(wrap(
            "Контейнер " + container + " удалён, но запись о сервере осталась: {}", st.error()));
    }
    refreshPMAConfig();
    return {};
  }
  if (*verb == reinstall) {
    // Returns at once and adds no notice; the result shows only in the record's status and error.
    dbTasks.spawn("db-server " + s->Name, [copy = *s] {
      Status st = startDBContainer(copy);
      recordStart(copy.Name, st, false);
    });
    return {};
  }
  return userErr("Неизвестное действие");
}

}  // namespace zv
