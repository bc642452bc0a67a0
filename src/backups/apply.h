// Archives of sites with their databases: making, checking, restoring and deleting them.
#pragma once
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backups/model.h"
#include "core/error.h"
#include "core/state.h"

namespace zv {

// Domains whose manual backup was asked for and has not finished; guarded by stateMu.
extern std::set<std::string> runningBackups;

struct MadeBackup {
  std::optional<Backup> backup;  // set when the archive was made and recorded
  Status status;                 // also set when only the copy to FTP failed
};
MadeBackup makeBackup(const std::string& domain, BackupKind kind, bool automatic);
Status restoreBackup(const std::string& id);
Status deleteBackup(const std::string& id);
// Proves an archive readable and complete for its kind (the whole gzip stream is read, the
// listing streamed through a bounded reader): "" when it passed, else the reason.
std::string checkBackupArchive(const std::string& archive, BackupKind kind,
                               const std::vector<SiteDB>& dbs);
// True while the old files of a restored site are still being removed (after the answer).
bool oldFilesPending();
// The manual run of backups.create for the domains already put into runningBackups.
void manualBackups(std::vector<std::string> domains, BackupKind kind, std::string user,
                   std::string ip);

}  // namespace zv
