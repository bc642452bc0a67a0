// The copy of each archive on an FTP server, through curl.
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

}  // namespace zv
