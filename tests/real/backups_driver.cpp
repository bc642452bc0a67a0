// Runs the panel's backup code for real (real tar, real dump tools, real curl) inside a scratch
// root: every system path the code touches lies under ROOT, the panel's own files under HOME.
//   zv-real-backups ROOT HOME make DOMAIN KIND     the new record as JSON
//   zv-real-backups ROOT HOME restore ID
//   zv-real-backups ROOT HOME delete ID
//   zv-real-backups ROOT HOME auto                 the daily run with its retention
//   zv-real-backups ROOT HOME list                 every record as JSON
//   zv-real-backups ROOT HOME ftp-save|ftp-test JSON  backups.ftp.save, "test" false / true
//   zv-real-backups ROOT HOME check FILE KIND      the archive check; peak RSS in KiB on stdout
//   zv-real-backups ROOT HOME check-whole FILE KIND  the same with the listing held whole (the
//                                                  way it was once done; the bench's reference)
// Errors go to standard error with exit status 1.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "backups/apply.h"
#include "backups/backups.h"
#include "backups/model.h"
#include "backups/storage.h"
#include "core/files.h"
#include "core/globals.h"
#include "core/json.h"
#include "core/locks.h"
#include "core/run.h"
#include "core/state.h"

using namespace zv;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: zv-real-backups ROOT HOME make|restore|delete|auto|list ...\n");
    return 2;
  }
  rootDir = argv[1];
  homeDir = argv[2];
  demoMode = false;
  mustLoad();
  std::string cmd = argv[3];
  std::string arg = argc > 4 ? argv[4] : "";
  auto failWith = [](const Error& e) {
    std::fprintf(stderr, "%s\n", e.text.c_str());
    return 1;
  };
  if (cmd == "make") {
    auto kind = parseBackupKind(argc > 5 ? argv[5] : "");
    if (!kind) return failWith(kind.error());
    auto made = makeBackup(arg, *kind, false);
    if (made.backup) std::printf("%s\n", json::serialize(toJSON(*made.backup)).c_str());
    if (!made.status) return failWith(made.status.error());
  } else if (cmd == "restore") {
    // The old files are removed after the restore has answered: both times are printed, and
    // the driver ends only when that removal is done too.
    auto t0 = std::chrono::steady_clock::now();
    auto st = restoreBackup(arg);
    auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < 30000 && oldFilesPending(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto t2 = std::chrono::steady_clock::now();
    if (!st) return failWith(st.error());
    std::printf("{\"restore_s\": %.2f, \"old_files_removed_s\": %.2f}\n",
                std::chrono::duration<double>(t1 - t0).count(),
                std::chrono::duration<double>(t2 - t1).count());
  } else if (cmd == "delete") {
    if (auto st = deleteBackup(arg); !st) return failWith(st.error());
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the remote removal runs aside
  } else if (cmd == "auto") {
    autoBackups();
  } else if (cmd == "list") {
    std::scoped_lock lk(stateMu);
    std::printf("%s\n", json::serialize(toJSON(state.Backups)).c_str());
  } else if (cmd == "check" || cmd == "check-whole") {
    auto parsed = parseBackupKind(argc > 5 ? argv[5] : "files");
    if (!parsed) return failWith(parsed.error());
    const BackupKind kind = *parsed;
    std::string why;
    if (cmd == "check") {
      why = checkBackupArchive(arg, kind, {});
    } else {
      auto r = runTimeout(std::chrono::hours(3), "", "tar", tarListArgs(P(arg), false));
      why = r.err ? r.err->text : "";
      if (why.empty())
        if (auto st = checkMadeListing(r.out, kind, {}); !st) why = st.error().text;
    }
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("{\"check_err\": \"%s\", \"peak_rss_kib\": %ld}\n", why.c_str(), ru.ru_maxrss);
  } else if (cmd == "ftp-save" || cmd == "ftp-test") {
    auto v = json::parse(arg).as_object();
    FTPForm in;
    in.Target = json::value_to<std::string>(v["target"]);
    if (auto st = fromJSON(v["ftp"], in.FTP); !st) return failWith(st.error());
    auto said = saveFTPStorage(in, cmd == "ftp-test");
    if (!said) return failWith(said.error());
    std::printf("%s\n", said->c_str());
  } else {
    std::fprintf(stderr, "unknown command %s\n", cmd.c_str());
    return 2;
  }
  return 0;
}
