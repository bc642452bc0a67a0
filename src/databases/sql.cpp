// Databases and users: each operation copies what it needs from the state, runs its SQL with
// the lock released, and takes the lock again to record the outcome.
#include <algorithm>

#include "core/change.h"
#include "core/find.h"
#include "core/locks.h"
#include "core/names.h"
#include "core/run.h"
#include "core/state.h"
#include "core/timeutil.h"
#include "databases/databases.h"

namespace zv {

namespace {

// The server record as it is now; nullopt for an unknown name. Takes stateMu.
Result<std::optional<DBServer>> serverCopy(const std::string& name) {
  if (name.empty()) return std::optional<DBServer>{};
  std::scoped_lock lk(stateMu);
  if (const DBServer* s = find(state.DBServers, &DBServer::Name, name))
    return std::optional<DBServer>(*s);
  return userErr("Нет сервера БД {}", name);
}

DB* findDBLocked(const std::string& name) {
  return find(state.DBs, &DB::Name, name);
}

}  // namespace

Result<std::string> sqlOn(const std::string& server, const std::string& sql) {
  auto s = serverCopy(server);
  if (!s) return std::unexpected(s.error());
  Cmd c = sqlCommand(s->has_value() ? &**s : nullptr);
  RunResult r = runTimeout(kDefaultLimit, sql, c.program, c.args, c.env);
  if (r.err) return std::unexpected(*r.err);
  return r.out;
}

std::map<std::string, int64_t> dbSizes(const std::string& server) {
  auto out = sqlOn(server, kSizesSQL);
  if (!out) return {};
  return parseSizes(*out);
}

Status createDB(const NewDB& in) {
  if (auto st = checkDBName(in.name); !st) return st;
  const std::string user = in.user.empty() ? in.name : in.user;
  if (auto st = checkDBUser(user); !st) return st;
  if (auto st = checkDBPassword(in.password, kCreatePassMsg); !st) return st;
  const Charset cs = charsetFor(in.charset);
  {
    std::scoped_lock lk(stateMu);
    if (findDBLocked(in.name)) return userErr("База {} уже есть", in.name);
  }
  // "_" is a wildcard in LIKE: only an exact single-line answer means this very name exists.
  if (auto out = sqlOn(in.server, "SHOW DATABASES LIKE " + sqlStr(in.name) + ";");
      out && trim(*out) == in.name)
    return userErr("База {} уже есть на сервере", in.name);
  else if (!out && out.error().isUser())
    return std::unexpected(out.error());  // no such server
  const std::string sql = createDBSQL(in.name, user, dbHost(in.server), in.password, cs);
  if (auto out = sqlOn(in.server, sql); !out) return std::unexpected(out.error());
  std::unique_lock lk(stateMu);
  StateChange change;
  // A user that other databases on the server share stays when the new database goes again.
  const bool shared = std::any_of(state.DBs.begin(), state.DBs.end(), [&](const DB& o) {
    return o.User == user && o.Server == in.server;
  });
  state.DBs.push_back(DB{in.name, user, in.owner, in.site, in.server, Time::now()});
  Status saved = change.commit();
  lk.unlock();
  if (saved) return {};
  // A database without its record would be one the panel never shows: it goes again (after the
  // lock, which sqlOn takes itself).
  auto out = sqlOn(in.server, dropDBSQL(in.name, shared ? nullptr : &user, dbHost(in.server)));
  if (!out)
    return std::unexpected(
        Error{saved.error().text + "; откат: " + out.error().text, false, saved.error().cause});
  return saved;
}

Status dropDB(const std::string& name, bool dropUser) {
  std::string server, sql;
  {
    std::scoped_lock lk(stateMu);
    const DB* d = findDBLocked(name);
    if (!d) return userErr("База не найдена");
    server = d->Server;
    bool shared = std::any_of(state.DBs.begin(), state.DBs.end(), [&](const DB& o) {
      return &o != d && o.User == d->User && o.Server == d->Server;
    });
    sql = dropDBSQL(d->Name, dropUser && !shared ? &d->User : nullptr, dbHost(server));
  }
  if (auto out = sqlOn(server, sql); !out) return std::unexpected(out.error());
  std::scoped_lock lk(stateMu);
  auto it =
      std::find_if(state.DBs.begin(), state.DBs.end(), [&](const DB& d) { return d.Name == name; });
  StateChange change;
  if (it != state.DBs.end()) state.DBs.erase(it);
  // The database is dropped already and cannot come back: say so, the record stays.
  if (auto st = change.commit(); !st)
    return std::unexpected(
        wrap("База " + name + " удалена на сервере, но запись о ней осталась: {}", st.error()));
  return {};
}

Result<std::string> setDBPassword(const std::string& name, const std::string& password) {
  std::string server, user;
  {
    std::scoped_lock lk(stateMu);
    const DB* d = findDBLocked(name);
    if (!d) return userErr("База не найдена");
    server = d->Server;
    user = d->User;
  }
  const std::string pass = password.empty() ? randPass(16) : password;
  if (auto st = checkDBPassword(pass, kChangePassMsg); !st) return std::unexpected(st.error());
  if (auto out = sqlOn(server, passwordSQL(user, dbHost(server), pass)); !out)
    return std::unexpected(out.error());
  return pass;
}

namespace {
Result<ShellLine> shellFor(const std::string& server, const std::string& db,
                           const std::string& file, bool dump) {
  if (auto st = checkDBName(db); !st) return std::unexpected(st.error());
  auto s = serverCopy(server);
  if (!s) return std::unexpected(s.error());
  const DBServer* p = s->has_value() ? &**s : nullptr;
  return dump ? dumpLine(p, db, file) : importLine(p, db, file);
}
}  // namespace

Result<ShellLine> dumpCmd(const std::string& server, const std::string& db,
                          const std::string& file) {
  return shellFor(server, db, file, true);
}

Result<ShellLine> importCmd(const std::string& server, const std::string& db,
                            const std::string& file) {
  return shellFor(server, db, file, false);
}

}  // namespace zv
