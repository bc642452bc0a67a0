// The rules of databases, their users and the servers they live on, and the exact SQL and
// command lines built from them. Pure: values in, text out; nothing here runs or locks.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/run.h"
#include "core/state.h"

namespace zv {

inline constexpr int64_t kMainDBPort = 3306;
inline constexpr int64_t kFirstServerPort = 3307;
inline constexpr const char* kMainServerLabel = "MariaDB (основной)";

// An SQL string literal that no text can break out of, whatever the server's sql_mode.
std::string sqlStr(std::string_view text);

// Checks of what a request brings, in the order the messages are answered.
Status checkDBName(std::string_view name);
Status checkDBUser(std::string_view user);
// minMessage differs between creation and a password change.
Status checkDBPassword(std::string_view password, const char* minMessage);
inline constexpr const char* kCreatePassMsg = "Пароль БД — минимум 8 символов";
inline constexpr const char* kChangePassMsg = "Пароль — минимум 8 символов";

struct Charset {
  std::string name;
  std::string collation;
};
// Anything outside the four known sets, the empty text included, becomes utf8mb4.
Charset charsetFor(std::string_view charset);

// "localhost" for the main server (empty name), "%" for a container server.
std::string dbHost(std::string_view server);

// The batch that creates a database and its user (each statement on a line, ending in "\n").
std::string createDBSQL(const std::string& name, const std::string& user, const std::string& host,
                        const std::string& password, const Charset& cs);
std::string dropDBSQL(const std::string& name, const std::string* user, const std::string& host);
std::string passwordSQL(const std::string& user, const std::string& host,
                        const std::string& password);
inline constexpr const char* kSizesSQL =
    "SELECT table_schema, SUM(data_length+index_length) FROM information_schema.tables GROUP BY "
    "table_schema;";
// Lines "name<TAB>bytes"; other shapes skipped, a non-number counts 0.
std::map<std::string, int64_t> parseSizes(std::string_view out);

// ---- container servers ----

struct DBVersions {
  DBType type;
  std::vector<std::string> versions;
};
const std::vector<DBVersions>& dbVersions();  // mysql, then mariadb
bool knownDBVersion(std::string_view type, std::string_view version);
std::string dbTypeTitle(DBType type);                             // "MySQL" / "MariaDB"
std::string dbServerName(DBType type, std::string_view version);  // mysql84
std::string containerName(std::string_view server);               // zeni-db-mysql84
std::string dbDataDir(std::string_view server);                   // /var/lib/zenivolta-db/mysql84
// The smallest port from 3307 up that none of the servers has.
int64_t nextDBPort(const std::vector<DBServer>& servers);
std::string clientFor(const DBServer& s);    // "mariadb" or "mysql"
std::string dumpFor(const DBServer& s);      // "mariadb-dump" or "mysqldump"
std::string rootPassVar(const DBServer& s);  // MARIADB_ROOT_PASSWORD / MYSQL_ROOT_PASSWORD

// Commands are the runner's own Cmd (program, arguments, the environment entries it alone gets);
// the caller adds the input and the time limit.
// SQL on standard input: the main server's client, or the client inside the container.
Cmd sqlCommand(const DBServer* server);
Cmd dockerRunCommand(const DBServer& s);
// "SELECT 1;" goes to the server over TCP inside the container: the temporary server an image
// runs while it initialises listens on no port, so it is not taken for the real one.
Cmd readyCommand(const DBServer& s);

// A shell line for bash -c and the environment it needs (backups).
struct ShellLine {
  std::string line;
  std::vector<std::string> env;
};
ShellLine dumpLine(const DBServer* server, const std::string& db, const std::string& file);
ShellLine importLine(const DBServer* server, const std::string& db, const std::string& file);

}  // namespace zv
