// The database side of a backup: the shell lines that dump and import one database and the SQL
// runner, for the main server and the container servers alike.
#pragma once
#include <string>
#include <vector>

#include "core/error.h"

namespace zv {

struct DBShellLine {
  std::string line;              // given to "bash" "-c"
  std::vector<std::string> env;  // extra environment of that one command (a root password)
};
Result<DBShellLine> backupDumpLine(const std::string& server, const std::string& db,
                                   const std::string& file);
Result<DBShellLine> backupImportLine(const std::string& server, const std::string& db,
                                     const std::string& file);
Result<std::string> backupSQL(const std::string& server, const std::string& sql);

}  // namespace zv
