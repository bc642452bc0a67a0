// Backups of sites: archives with their databases, restore, deletion, the daily run with its
// retention, and the copy of each archive on an FTP server.
#pragma once
#include <optional>
#include <set>
#include <string>
#include <utility>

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
// Removes what stopped runs left in the backup folder (work directories, downloads, the old
// files of restored sites whose removal was cut short). Only when no backup runs: at start.
void sweepBackupWork();
// The daily run: every site, then the site's retention. Never started in demo mode.
void autoBackups();
// The manual run of backups.create for the domains already put into runningBackups.
void manualBackups(std::vector<std::string> domains, BackupKind kind, std::string user,
                   std::string ip);

// ---- remote storage ----
std::pair<BackupTarget, BackupFTP> backupFTPSettings();  // target (local when unset), account
// One curl run with the credentials in a temporary 0600 file; curl's output or its error.
Result<std::string> curlFTP(FTPOp op, const BackupFTP& f, const std::string& localPath,
                            const std::string& remote);
Status uploadBackup(const Backup& b);
struct FetchedBackup {
  std::string path;  // system path (through P) of a readable archive
  bool temporary = false;
};
Result<FetchedBackup> fetchBackup(const Backup& b);
void deleteRemote(const Backup& b);
// backups.ftp.save: the form's rules, the connection test when the target needs the server or
// `test` asks for it, then the setting stored unless it was only a test ("Подключение работает").
Result<std::string> saveFTPStorage(FTPForm in, bool test);

void registerBackups();

}  // namespace zv
