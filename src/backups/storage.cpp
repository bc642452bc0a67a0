// The copy of archives on an FTP server. Every transfer is one curl run; the account reaches
// curl through a credentials file of its own (0600, unique name, removed on every path), never
// through its command line, where any local user could read it.
#include <cstdlib>

#include "backups/apply.h"
#include "backups/storage.h"
#include "core/change.h"
#include "core/files.h"
#include "core/globals.h"
#include "core/locks.h"
#include "core/names.h"
#include "core/run.h"

namespace zv {

namespace {

using namespace std::chrono_literals;
constexpr auto kTransferLimit = 6h;

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

std::string baseName(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path.substr(path.find_last_of('/') + 1));
}

}  // namespace

std::pair<BackupTarget, BackupFTP> backupFTPSettings() {
  std::scoped_lock lk(stateMu);
  BackupTarget t = state.Settings.BackupTarget;
  if (t == BackupTarget::unset) t = BackupTarget::local;
  return {t, state.Settings.BackupFTP};
}

Result<std::string> curlFTP(FTPOp op, const BackupFTP& f, const std::string& localPath,
                            const std::string& remote) {
  if (f.Host.empty()) return userErr("Не указан FTP-сервер");
  std::string netrc = tempDir() + "/zeni-netrc-demo";
  if (!demoMode) {
    auto made = writeTempFile(tempDir(), "zeni-netrc-", netrcLine(f));
    if (!made) return std::unexpected(made.error());
    netrc = *made;
  }
  auto args = curlCommonArgs(netrc, f.TLS);
  auto own = curlOpArgs(op, f, localPath, remote);
  args.insert(args.end(), own.begin(), own.end());
  auto r = runTimeout(kTransferLimit, "", "curl", args);
  if (!demoMode) ::unlink(netrc.c_str());
  if (r.err) return std::unexpected(*r.err);
  return r.out;
}

Status uploadBackup(const Backup& b) {
  auto [target, f] = backupFTPSettings();
  if (target == BackupTarget::local) return {};
  auto r = curlFTP(FTPOp::Upload, f, P(b.File), "");
  if (!r) return userErr("Загрузка на FTP: {}", firstLine(r.error().text));
  std::scoped_lock lk(stateMu);
  StateChange change;
  for (auto& x : state.Backups) {
    if (x.ID != b.ID) continue;
    x.Remote = remotePath(f.Dir, baseName(b.File));
    if (target == BackupTarget::ftp) {
      (void)removeFile(x.File);
      x.Local = false;
    }
  }
  return change.commit();
}

Result<FetchedBackup> fetchBackup(const Backup& b) {
  // Demo mode starts no command, so there is nothing to check: the record's path stands.
  if (b.Local && (demoMode || fileExists(b.File))) return FetchedBackup{b.File, false};
  if (b.Remote.empty()) return userErr("Файл копии не найден");
  auto [target, f] = backupFTPSettings();
  const std::string dl = std::string(kBackupDir) + "/.dl-" + randToken(4) + ".tar.gz";
  if (auto st = mkdirAll(kBackupDir, 0700); !st) return std::unexpected(st.error());
  auto r = curlFTP(FTPOp::Download, f, P(dl), b.Remote);
  if (!r) {
    (void)removeFile(dl);
    return userErr("Скачивание с FTP: {}", firstLine(r.error().text));
  }
  // The server may hand back anything: only the bytes that were written here are restored.
  if (!demoMode && !b.SHA256.empty()) {
    auto sum = sha256File(dl);
    if (!sum || *sum != b.SHA256) {
      (void)removeFile(dl);
      return userErr("Скачивание с FTP: копия на сервере не совпадает с записанной (SHA-256)");
    }
  }
  return FetchedBackup{dl, true};
}

void deleteRemote(const Backup& b) {
  if (b.Remote.empty()) return;
  auto [target, f] = backupFTPSettings();
  (void)curlFTP(FTPOp::Delete, f, "", b.Remote);
}

Result<std::string> saveFTPStorage(FTPForm in, bool test) {
  auto form = normalizeFTPForm(std::move(in), backupFTPSettings().second.Pass);
  if (!form) return std::unexpected(form.error());
  if (form->Target != BackupTarget::local || test) {
    if (form->FTP.Host.empty() || form->FTP.User.empty())
      return userErr("Укажите сервер и логин FTP");
    // The test also creates the directory on the server when it is missing.
    if (auto t = curlFTP(FTPOp::Test, form->FTP, "", ""); !t)
      return userErr("Не удалось подключиться к FTP: {}", firstLine(t.error().text));
  }
  if (test) return std::string("Подключение работает");
  std::scoped_lock lk(stateMu);
  StateChange change;
  state.Settings.BackupTarget = form->Target;
  state.Settings.BackupFTP = form->FTP;
  if (auto st = change.commit(); !st) return std::unexpected(st.error());
  return std::string();
}

}  // namespace zv
