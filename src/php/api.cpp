// The php.* actions: versions, their installation and services, php.ini and extensions.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "api/api.h"
#include "core/change.h"
#include "core/globals.h"
#include "core/journal.h"
#include "core/locks.h"
#include "core/log.h"
#include "core/names.h"
#include "core/notices.h"
#include "core/os.h"
#include "core/phpnames.h"
#include "core/run.h"
#include "core/state.h"
#include "core/task.h"
#include "php/installs.h"
#include "php/php.h"
#include "php/settings.h"

namespace zv {

std::map<std::string, std::string> phpJobs;

namespace {

struct VersionReq {
  std::string Version;
};
// Boost.Describe knows just the members listed here; a field added to the struct but not to this
// list stays invisible to code that walks the description.
BOOST_DESCRIBE_STRUCT(VersionReq, (), (Version))

struct IniSaveReq {
  std::string Version;
  std::map<std::string, std::string> Values;
};
BOOST_DESCRIBE_STRUCT(IniSaveReq, (), (Version, Values))

struct ExtReq {
  std::string Version;
  std::string Ext;
  // Stays false unless the request sets it, so installing is the default.
  bool Remove = false;
};
BOOST_DESCRIBE_STRUCT(ExtReq, (), (Version, Ext, Remove))

bool contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Carries the error of a Status over into the Result<json::value> that the actions return.
std::unexpected<Error> failWith(const Error& e) {
  return std::unexpected(e);
}

// Tests the list of versions the panel knows, whether installed or not. installedVersion is the
// stricter check, since phpInstalled picks its entries from that same list.
Status knownVersion(const std::string& v) {
  if (!contains(phpVersions, v)) return userErr("Неизвестная версия PHP");
  return {};
}

Status installedVersion(const std::string& v) {
  if (!contains(phpInstalled(), v)) return userErr("PHP {} не установлен", v);
  return {};
}

Result<json::value> phpList(Req&) {
  const auto installed = phpInstalled();
  // Called before the lock below because defaultPHP takes stateMu itself.
  const std::string def = defaultPHP();
  std::map<std::string, int64_t> sites;
  std::map<std::string, std::string> jobs;
  {
    // Site counts and jobs are copied together; the service queries further down then run without
    // holding the lock.
    std::scoped_lock lk(stateMu);
    for (const auto& s : state.Sites) sites[s.PHP]++;
    jobs = phpJobs;
  }
  json::array rows;
  // Rows come in the reverse of the phpVersions order.
  for (auto it = phpVersions.rbegin(); it != phpVersions.rend(); ++it) {
    const std::string& v = *it;
    const bool inst = contains(installed, v);
    json::object row;
    row["version"] = v;
    row["installed"] = inst;
    row["default"] = v == def;
    row["sites"] = sites.count(v) ? sites[v] : 0;
    row["job"] = jobs.count(v) ? jobs[v] : "";
    // Rows of versions that are not installed have no "active" key at all.
    if (inst) row["active"] = serviceActive(phpService(v));
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<json::value> phpInstallAction(Req& r) {
  VersionReq q;
  if (auto s = r.Bind(q); !s) return failWith(s.error());
  if (auto s = knownVersion(q.Version); !s) return failWith(s.error());
  if (auto s = startPHPInstall(q.Version, r.S); !s) return failWith(s.error());
  // The answer comes before the installation ends; its outcome shows up later in phpJobs, a notice
  // and the journal.
  return json::value("started");
}

Result<json::value> phpRemove(Req& r) {
  VersionReq q;
  if (auto s = r.Bind(q); !s) return failWith(s.error());
  // Being known is enough here: a version that phpInstalled does not report, such as a partly
  // installed one, still reaches pkgRemove.
  if (auto s = knownVersion(q.Version); !s) return failWith(s.error());
  {
    std::scoped_lock lk(stateMu);
    for (const auto& s : state.Sites)
      if (s.PHP == q.Version) return userErr("PHP {} используется сайтом {}", q.Version, s.Domain);
  }
  if (auto st = pkgRemove(phpPackages(q.Version)); !st) return failWith(st.error());
  return ok();
}

Result<json::value> phpDefault(Req& r) {
  VersionReq q;
  if (auto s = r.Bind(q); !s) return failWith(s.error());
  if (auto s = installedVersion(q.Version); !s) return failWith(s.error());
  // One lock spans the assignment and the commit, so other holders of stateMu do not see the new
  // default before commit has returned.
  std::scoped_lock lk(stateMu);
  StateChange change;
  state.Settings.DefaultPHP = q.Version;
  if (auto st = change.commit(); !st) return failWith(st.error());
  return ok();
}

Result<json::value> phpRestart(Req& r) {
  VersionReq q;
  if (auto s = r.Bind(q); !s) return failWith(s.error());
  // The version names the unit that is restarted: only the panel's own versions qualify.
  if (auto s = knownVersion(q.Version); !s) return failWith(s.error());
  if (auto s = service(ServiceVerb::restart, phpService(q.Version)); !s) return failWith(s.error());
  return ok();
}

Result<json::value> phpIniAction(Req& r) {
  VersionReq q;
  if (auto s = r.Bind(q); !s) return failWith(s.error());
  if (auto s = installedVersion(q.Version); !s) return failWith(s.error());
  json::array modules;
  // In demo mode no PHP is run and "modules" stays an empty array.
  if (!demoMode) {
    // The listing is wanted even when PHP complains on the way (a module that fails to load).
    RunResult res = run(phpCLI(q.Version), {"-m"});
    // A view into res.out, so res must outlive the loop; the words themselves are copied into the
    // array.
    std::string_view out = res.out;
    size_t i = 0;
    while (i < out.size()) {
      while (i < out.size() && isspace(static_cast<unsigned char>(out[i]))) ++i;
      size_t j = i;
      while (j < out.size() && !isspace(static_cast<unsigned char>(out[j]))) ++j;
      if (j > i) modules.emplace_back(out.substr(i, j - i));
      i = j;
    }
  }
  json::object o;
  // readIni returns an entry for each of phpIniKeys, "" where the file has no active line, so
  // "values" covers everything listed in "keys".
  o["values"] = toJSON(readIni(q.Version));
  o["keys"] = json::value_from(phpIniKeys);
  o["modules"] = std::move(modules);
  o["ini"] = phpIni(q.Version);
  o["extras"] = json::value_from(phpExtras);
  return o;
}

Result<json::value> phpIniSave(Req& r) {
  IniSaveReq q;
  if (auto s = r.Bind(q); !s) return failWith(s.error());
  if (auto s = installedVersion(q.Version); !s) return failWith(s.error());
  // Keys outside phpIniKeys have no effect, as iniApply walks that list and not the request. The
  // new file is tested by PHP-FPM before it is accepted.
  if (auto s = writeIni(q.Version, q.Values); !s) return failWith(s.error());
  return ok();
}

Result<json::value> phpExt(Req& r) {
  ExtReq q;
  if (auto s = r.Bind(q); !s) return failWith(s.error());
  if (auto s = installedVersion(q.Version); !s) return failWith(s.error());
  // Both functions check Ext against phpExtras before it becomes part of a package name, and
  // restart the version's service afterwards.
  Status s = q.Remove ? phpExtRemove(q.Version, q.Ext) : phpExtInstall(q.Version, q.Ext);
  if (!s) return failWith(s.error());
  return ok();
}

// Runs in the task started by startPHPInstall and turns the entry "running" into its final state,
// whichever way the installation ends.
void installTask(std::string version, Session who) {
  const Time started = Time::now();
  // The wall clock dates the journal entry, while the steady clock measures the duration, so a
  // clock adjustment during a long installation cannot distort it.
  const auto t0 = std::chrono::steady_clock::now();
  // Runs without stateMu: phpInstall may take long, and other actions need the state meanwhile.
  Status st = phpInstall(version);
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  {
    std::scoped_lock lk(stateMu);
    if (st) {
      phpJobs.erase(version);
      addNotice(NoticeLevel::info, "", "PHP " + version + " установлен");
    } else {
      // The entry stays visible in php.list but does not block another try, since only "running"
      // is refused.
      phpJobs[version] = "error";
      addNotice(NoticeLevel::error, "phpinst" + version,
                "PHP " + version + " не установлен: " + firstLine(st.error().text));
    }
    saveNotices();
  }
  if (!st) logf("php install {}: {}", version, firstLine(st.error().text));
  OpEntry e;
  e.Time = started;
  e.User = who.User;
  e.IP = who.IP;
  e.Action = "Установка PHP (завершение)";
  e.Object = version;
  e.Status = st ? OpStatus::ok : OpStatus::error;
  // The journal keeps the full error text; the notice and the log get its first line.
  if (!st) e.Error = st.error().text;
  e.Ms = ms;
  appendJSONL("ops.jsonl", e);
}

}  // namespace

Status startPHPInstall(const std::string& version, const Session& s) {
  {
    // Test and mark share one lock, so of two simultaneous requests for a version just one gets
    // through. Marking before the task starts also keeps a quick finish from being overwritten
    // with "running".
    std::scoped_lock lk(stateMu);
    auto it = phpJobs.find(version);
    if (it != phpJobs.end() && it->second == "running") return userErr("Установка уже идёт");
    phpJobs[version] = "running";
  }
  // The lambda captures copies because the caller's version and session may be gone before the
  // task ends.
  spawnTask("установка PHP " + version, [version, s] { installTask(version, s); });
  return {};
}

void registerPHP() {
  // The two actions with an empty second string, php.list and php.ini, are the ones that only
  // read.
  registerActions({
      {"php.list", "", phpList},
      {"php.install", "Установка PHP", phpInstallAction},
      {"php.remove", "Удаление PHP", phpRemove},
      {"php.default", "PHP по умолчанию", phpDefault},
      {"php.restart", "Перезапуск PHP-FPM", phpRestart},
      {"php.ini", "", phpIniAction},
      {"php.ini.save", "Настройки PHP", phpIniSave},
      {"php.ext", "PHP: модуль", phpExt},
  });
}

}  // namespace zv
