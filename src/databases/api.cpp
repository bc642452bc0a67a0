/*
 * Answers the panel's requests about databases, their servers and phpMyAdmin. A handler with input
 * binds the request to a struct, calls the function that does the work and turns the outcome into
 * JSON, passing an error on as it came. The database list is put together here from shared state
 * and measured sizes, with stateMu held in two short spells and free while the sizes are queried.
 * registerDatabases ties the handlers to their action names and mounts the phpMyAdmin proxy.
 */
#include <algorithm>
#include <filesystem>
#include <set>

#include "api/api.h"
#include "core/globals.h"
#include "core/locks.h"
#include "core/names.h"
#include "core/os.h"
#include "core/state.h"
#include "databases/databases.h"
#include "databases/pma.h"
#include "databases/proxy.h"
#include "databases/servers.h"

namespace zv {

namespace {

// An empty Server means the main server, and an empty Password asks for a generated one.
struct CreateIn {
  std::string Server, Name, User, Password, Owner, Site, Charset;
};
BOOST_DESCRIBE_STRUCT(CreateIn, (), (Server, Name, User, Password, Owner, Site, Charset))

struct DeleteIn {
  std::string Name;
  bool DropUser = false;
};
BOOST_DESCRIBE_STRUCT(DeleteIn, (), (Name, DropUser))

struct PasswordIn {
  std::string Name, Password;
};
BOOST_DESCRIBE_STRUCT(PasswordIn, (), (Name, Password))

Result<json::value> dbList(Req&) {
  // The empty name stands for the main server, which is measured whatever the state holds;
  // container servers join only while active.
  std::vector<std::string> measure = {""};
  {
    // Only names are copied under the lock. It must be released before the sizes are measured,
    // because running SQL takes stateMu itself.
    std::scoped_lock lk(stateMu);
    for (const auto& s : state.DBServers)
      if (s.Status == DBServerStatus::active) measure.push_back(s.Name);
  }
  std::map<std::string, std::map<std::string, int64_t>> sizes;
  for (const auto& s : measure) sizes[s] = dbSizes(s);

  std::vector<std::pair<std::string, json::object>> rows;
  {
    // The state may have changed during the measuring, so the records are read afresh. A database
    // with no measured size, such as one on a stopped server, is listed with size 0.
    std::scoped_lock lk(stateMu);
    for (const auto& d : state.DBs) {
      // The main server's label and port stand unless the record names a container server found in
      // the state.
      std::string label = kMainServerLabel;
      int64_t port = kMainDBPort;
      for (const auto& s : state.DBServers)
        if (!d.Server.empty() && s.Name == d.Server) {
          label = dbTypeTitle(s.Type) + " " + s.Version;
          port = s.Port;
        }
      int64_t size = 0;
      if (auto m = sizes.find(d.Server); m != sizes.end())
        if (auto z = m->second.find(d.Name); z != m->second.end()) size = z->second;
      rows.emplace_back(
          d.Name,
          json::object{{"db", toJSON(d)}, {"port", port}, {"server", label}, {"size", size}});
    }
  }
  // Rows are ordered by database name; the stable sort keeps databases of the same name on
  // different servers in their state order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  json::array out;
  for (auto& [k, row] : rows) out.emplace_back(std::move(row));
  return json::value(json::object{
      {"pma", pmaInstalled()}, {"rows", std::move(out)}, {"server", serviceActive("mariadb")}});
}

Result<json::value> dbCreate(Req& r) {
  CreateIn in;
  if (auto st = r.Bind(in); !st) return std::unexpected(st.error());
  NewDB n{in.Server, in.Name, in.User, in.Password, in.Owner, in.Site, in.Charset};
  // Filled in before createDB, so that the reply can show the same password the database user was
  // given.
  if (n.password.empty()) n.password = randPass(16);
  if (auto st = createDB(n); !st) return std::unexpected(st.error());
  return json::value(json::object{{"password", n.password}});
}

Result<json::value> dbDelete(Req& r) {
  DeleteIn in;
  if (auto st = r.Bind(in); !st) return std::unexpected(st.error());
  if (auto st = dropDB(in.Name, in.DropUser); !st) return std::unexpected(st.error());
  return ok();
}

Result<json::value> dbPassword(Req& r) {
  PasswordIn in;
  if (auto st = r.Bind(in); !st) return std::unexpected(st.error());
  auto pass = setDBPassword(in.Name, in.Password);
  if (!pass) return std::unexpected(pass.error());
  // The reply takes the password from the result and not from the request, which may have been
  // empty.
  return json::value(json::object{{"password", *pass}});
}

struct ServerIn {
  std::string Type, Version;
};
BOOST_DESCRIBE_STRUCT(ServerIn, (), (Type, Version))

struct ActionIn {
  std::string Name, Action;
  bool Data = false;
};
BOOST_DESCRIBE_STRUCT(ActionIn, (), (Name, Action, Data))

Result<json::value> pmaInstall(Req&) {
  if (auto st = installPMA(); !st) return std::unexpected(st.error());
  return ok();
}

Result<json::value> dbserversList(Req&) {
  return dbServersList();
}

Result<json::value> dbserversCreate(Req& r) {
  ServerIn in;
  if (auto st = r.Bind(in); !st) return std::unexpected(st.error());
  auto s = createDBServer(in.Type, in.Version);
  if (!s) return std::unexpected(s.error());
  return toJSON(*s);
}

Result<json::value> dbserversAction(Req& r) {
  ActionIn in;
  if (auto st = r.Bind(in); !st) return std::unexpected(st.error());
  if (auto st = dbServerAction(in.Name, in.Action, in.Data); !st)
    return std::unexpected(st.error());
  return ok();
}

}  // namespace

void registerDatabases() {
  // The second text is empty for the two listing actions and holds a title for those that change
  // something.
  registerActions({
      {"db.list", "", dbList},
      {"db.create", "База данных: создание", dbCreate},
      {"db.delete", "База данных: удаление", dbDelete},
      {"db.password", "База данных: смена пароля", dbPassword},
      {"pma.install", "phpMyAdmin: установка", pmaInstall},
      {"dbservers.list", "", dbserversList},
      {"dbservers.create", "Сервер БД: добавление", dbserversCreate},
      {"dbservers.action", "Сервер БД: управление", dbserversAction},
  });
  // The proxy receives its clock as a function, so the time can be read when it is needed and is
  // not fixed at registration.
  handle("/phpmyadmin/", newPMAProxy([] { return std::chrono::system_clock::now(); },
                                     defaultPMATransport(), pmaProxyKeyNow));
}

}  // namespace zv
