/*
 * Answers the panel's backup requests: each action binds its input, checks it and hands the work
 * to the archive and storage code. The handlers here touch state and runningBackups only under
 * stateMu and release it before archives are made, restored or fetched. Creation is the one action
 * that continues in a background task; its domains sit in runningBackups until manualBackups takes
 * each one out. Downloads are a separate GET route, because they answer with a file instead of
 * JSON.
 */
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "api/api.h"
#include "api/http.h"
#include "api/servefile.h"
#include "backups/apply.h"
#include "backups/backups.h"
#include "backups/storage.h"
#include "core/change.h"
#include "core/files.h"
#include "core/locks.h"
#include "core/names.h"
#include "core/task.h"

namespace zv {

namespace {

// Site is one domain, or "*" for every site.
struct CreateIn {
  std::string Site;
  std::string Kind;
};
// Boost.Describe sees only the members listed here, so a new field must be added to this list too.
BOOST_DESCRIBE_STRUCT(CreateIn, (), (Site, Kind))

struct IDIn {
  std::string ID;
};
BOOST_DESCRIBE_STRUCT(IDIn, (), (ID))

struct SettingsIn {
  bool Daily = false;
  int64_t Keep = 0;
  int64_t Hour = 0;
};
BOOST_DESCRIBE_STRUCT(SettingsIn, (), (Daily, Keep, Hour))

struct FTPSaveIn {
  std::string Target;
  BackupFTP FTP;
  bool Test = false;
};
BOOST_DESCRIBE_STRUCT(FTPSaveIn, (), (Target, FTP, Test))

Result<json::value> backupsList(Req&) {
  std::scoped_lock lk(stateMu);
  // Sorting a copy puts the newest first for the answer and leaves the stored order alone.
  std::vector<Backup> rows = state.Backups;
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Backup& a, const Backup& b) { return a.Created > b.Created; });
  json::array list, running;
  for (const auto& b : rows) list.push_back(toJSON(b));
  for (const auto& d : runningBackups) running.emplace_back(d);
  const auto& s = state.Settings;
  return json::value(json::object{
      {"rows", std::move(list)},
      {"running", std::move(running)},
      {"settings",
       json::object{{"daily", s.BackupDaily}, {"keep", s.BackupKeep}, {"hour", s.BackupHour}}},
      {"dir", kBackupDir}});
}

Result<json::value> backupsCreate(Req& r) {
  CreateIn in;
  if (auto st = r.Bind(in); !st) return std::unexpected(st.error());
  auto kind = parseBackupKind(in.Kind);
  if (!kind) return std::unexpected(kind.error());
  std::vector<std::string> domains;
  {
    std::scoped_lock lk(stateMu);
    // An unknown domain matches nothing and ends in the empty-list error below.
    for (const auto& s : state.Sites)
      if (in.Site == "*" || s.Domain == in.Site) domains.push_back(s.Domain);
    // All or nothing: if "*" covers two sites and one is already being copied, neither starts.
    // Check and insert share one hold of the lock, so two requests cannot both claim a domain.
    for (const auto& d : domains)
      if (runningBackups.count(d)) return userErr("Копия {} уже создаётся", d);
    if (domains.empty()) return userErr("Выберите сайт");
    runningBackups.insert(domains.begin(), domains.end());
  }
  // Everything is captured by value, since this handler returns while the task runs. The marks
  // must be set before the task starts, because manualBackups erases each one when its copy ends.
  spawnTask("резервное копирование", [domains, kind = *kind, user = r.S.User, ip = r.S.IP] {
    manualBackups(domains, kind, user, ip);
  });
  // Only the start is confirmed; a later failure shows up as a notice and in the operations log.
  return json::value("started");
}

Result<json::value> backupsRestore(Req& r) {
  IDIn in;
  if (auto st = r.Bind(in); !st) return std::unexpected(st.error());
  // Runs within the request, so the answer comes after the restore has succeeded or stopped.
  if (auto st = restoreBackup(in.ID); !st) return std::unexpected(st.error());
  return ok();
}

Result<json::value> backupsDelete(Req& r) {
  IDIn in;
  if (auto st = r.Bind(in); !st) return std::unexpected(st.error());
  if (auto st = deleteBackup(in.ID); !st) return std::unexpected(st.error());
  return ok();
}

Result<json::value> backupsSettings(Req& r) {
  SettingsIn in;
  if (auto st = r.Bind(in); !st) return std::unexpected(st.error());
  // Keep defaults to 0, so a value that was never filled in is refused here, before the lock is
  // taken.
  if (in.Keep < 1 || in.Keep > 60) return userErr("Хранить от 1 до 60 копий");
  if (in.Hour < 0 || in.Hour > 23) return userErr("Час от 0 до 23");
  std::scoped_lock lk(stateMu);
  StateChange change;
  state.Settings.BackupDaily = in.Daily;
  state.Settings.BackupKeep = in.Keep;
  state.Settings.BackupHour = in.Hour;
  if (auto st = change.commit(); !st) return std::unexpected(st.error());
  return ok();
}

Result<json::value> backupsFTPGet(Req&) {
  auto [target, stored] = backupFTPSettings();
  BackupFTP f = ftpSettingsShown(stored);
  // Masks only f, the copy built for the answer.
  f.Pass = maskPassword(f.Pass);
  return json::value(json::object{{"target", toJSON(target)}, {"ftp", toJSON(f)}});
}

Result<json::value> backupsFTPSave(Req& r) {
  FTPSaveIn in;
  in.FTP.TLS = true;  // a form that does not say otherwise asks for explicit TLS
  if (auto st = r.Bind(in); !st) return std::unexpected(st.error());
  auto said = saveFTPStorage({in.Target, in.FTP}, in.Test);
  if (!said) return std::unexpected(said.error());
  if (in.Test) return json::value(*said);
  return ok();
}

// GET /api/backups/download?id=...: only archives of the backup folder itself, named by a
// record, as regular files (never through a link); a copy fetched from FTP for the answer is
// removed once it was sent.
void handleBackupDownload(HttpRequest& r, HttpResponse& w) {
  std::string id = queryParam(r.query, "id");
  if (!plausibleBackupID(id)) return httpError(w, 404, "not found");
  Backup b;
  {
    std::scoped_lock lk(stateMu);
    auto it = std::find_if(state.Backups.begin(), state.Backups.end(),
                           [&](const Backup& x) { return x.ID == id; });
    if (it == state.Backups.end()) return httpError(w, 404, "not found");
    // The record is copied so that a transfer from FTP does not hold the lock.
    b = *it;
  }
  auto got = fetchBackup(b);
  if (!got) return httpError(w, 404, got.error().text);
  // Set before the path checks, so a refusal below does not skip the removal.
  if (got->temporary) w.after = [p = got->path] { (void)removeFile(p); };
  auto [full, inside] = safeUnder(kBackupDir, got->path);
  // The search starts just past the folder's own slash: with a folder "/b" it begins at index 3,
  // so "/b/x.gz" passes and "/b/sub/x.gz" is refused.
  if (!inside || full.find('/', std::string_view(kBackupDir).size() + 1) != std::string::npos)
    return httpError(w, 404, "not found");
  // Taken from the record, since a temporary copy may have another name. Without a slash, npos + 1
  // wraps to 0 and the whole string is used.
  std::string name = b.File.substr(b.File.find_last_of('/') + 1);
  w.set("Content-Disposition", "attachment; filename=" + name);
  w.set("Content-Type", "application/gzip");
  serveFile(r, w, P(full), "not found");
}

}  // namespace

void registerBackups() {
  // The second field is empty for the two actions that only read.
  registerActions({
      {"backups.list", "", backupsList},
      {"backups.create", "Резервная копия: создание", backupsCreate},
      {"backups.restore", "Резервная копия: восстановление", backupsRestore},
      {"backups.delete", "Резервная копия: удаление", backupsDelete},
      {"backups.settings", "Резервные копии: расписание", backupsSettings},
      {"backups.ftp.get", "", backupsFTPGet},
      {"backups.ftp.save", "Резервные копии: место хранения", backupsFTPSave},
  });
  handle("/api/backups/download", withAuth(handleBackupDownload));
}

}  // namespace zv
