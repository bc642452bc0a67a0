// Databases and their users on the main MariaDB or a container server; the one way to run SQL.
#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "core/error.h"
#include "databases/model.h"

namespace zv {

// SQL on standard input to the main server's client (empty name) or to the client inside a
// container server; the root password of a container only in the environment. Takes stateMu
// briefly to copy the server record: never call it with stateMu held.
Result<std::string> sqlOn(const std::string& server, const std::string& sql);
// Database name -> bytes; empty on any error.
std::map<std::string, int64_t> dbSizes(const std::string& server);

struct NewDB {
  std::string server, name, user, password, owner, site, charset;
};
Status createDB(const NewDB& in);
Status dropDB(const std::string& name, bool dropUser);
// The password actually set (a fresh one for an empty request).
Result<std::string> setDBPassword(const std::string& name, const std::string& password);

// Shell lines for backups: a dump of a database into a file and its import back. A container
// server's root password comes back as an environment entry for the shell that runs the line.
Result<ShellLine> dumpCmd(const std::string& server, const std::string& db,
                          const std::string& file);
Result<ShellLine> importCmd(const std::string& server, const std::string& db,
                            const std::string& file);

void registerDatabases();  // db.*, pma.install, dbservers.*

}  // namespace zv
