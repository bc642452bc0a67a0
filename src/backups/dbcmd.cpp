/*
 * Builds the bash lines that dump and import a database without running them, while SQL is run at
 * once through the mysql client.
 */
#include "backups/dbcmd.h"

#include "core/run.h"

namespace zv {

// Main server only until the database subsystem's dumpCmd/importCmd/sqlOn are in the tree.
Result<DBShellLine> backupDumpLine(const std::string& server, const std::string& db,
                                   const std::string& file) {
  if (!server.empty()) return userErr("Нет сервера БД {}", server);
  // One transaction gives InnoDB tables a consistent snapshot without locking out writers. Both
  // names enter the line unquoted, so they must hold no blanks or shell characters.
  return DBShellLine{
      "mysqldump --single-transaction --quick --routines --triggers "
      "--default-character-set=utf8mb4 " +
          db + " > " + file,
      {}};
}

Result<DBShellLine> backupImportLine(const std::string& server, const std::string& db,
                                     const std::string& file) {
  if (!server.empty()) return userErr("Нет сервера БД {}", server);
  return DBShellLine{"mysql --sandbox " + db + " < " + file, {}};
}

Result<std::string> backupSQL(const std::string& server, const std::string& sql) {
  if (!server.empty()) return userErr("Нет сервера БД {}", server);
  // -N drops the column header and -B separates columns by tabs, so callers get bare rows.
  auto r = runTimeout(kDefaultLimit, sql, "mysql", {"-N", "-B"});
  if (r.err) return std::unexpected(*r.err);
  return r.out;
}

}  // namespace zv
