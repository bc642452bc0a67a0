// Making, restoring and deleting archives. stateMu is held only to copy records in and to
// record results; tar, the dumps, the imports and the transfers run without it.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "backups/backups.h"
#include "core/files.h"
#include "core/globals.h"
#include "core/journal.h"
#include "core/locks.h"
#include "core/log.h"
#include "core/names.h"
#include "core/notices.h"
#include "core/run.h"
#include "core/task.h"
#include "databases/databases.h"
#include "sites/render.h"

namespace zv {

std::set<std::string> runningBackups;

namespace {

using namespace std::chrono_literals;
constexpr auto kArchiveLimit = 3h;
constexpr auto kDumpLimit = 10min;

struct Cleanup {
  std::function<void()> fn;
  ~Cleanup() {
    if (fn) fn();
  }
};

// tar always speaks the C locale here: its warnings are matched by their English text.
const std::vector<std::string> kTarEnv = {"LC_ALL=C"};

bool usePigz() {
  return !demoMode && have("pigz");
}

// Directories inside an extracted archive must be directories, not links that lead elsewhere.
enum class Kind { Missing, Dir, File, Other };
Kind kindOf(const std::string& systemPath) {
  struct stat st {};
  if (lstat(P(systemPath).c_str(), &st) != 0) return Kind::Missing;
  if (S_ISDIR(st.st_mode)) return Kind::Dir;
  if (S_ISREG(st.st_mode)) return Kind::File;
  return Kind::Other;
}

// A system user name as the sites subsystem makes them.
bool plainUserName(std::string_view u) {
  if (u.empty() || u.size() > 32 || u.front() == '-') return false;
  return std::all_of(u.begin(), u.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Proves a freshly written archive readable: the whole gzip stream is read and its listing
// holds what the kind promises. "" when it passed, else the reason.
std::string checkArchive(const std::string& archive, const std::string& kind,
                         const std::vector<SiteDB>& dbs) {
  auto r = runTimeout(kArchiveLimit, "", "tar", tarListArgs(P(archive), usePigz()), kTarEnv);
  if (r.err) return "архив не читается: " + firstLine(r.err->text);
  if (auto st = checkMadeListing(r.out, kind, dbs); !st) return st.error().text;
  return "";
}

// A dump is SQL for the client, and the client also obeys its own commands ("\!" runs a shell
// on this machine). Clients that know --sandbox refuse those; the main server's client is asked
// for it when it has it.
std::string sandboxed(const std::string& line) {
  static const bool known = [] {
    auto r = runTimeout(std::chrono::seconds(20), "", "mysql", {"--sandbox", "--version"});
    return r.ok();
  }();
  if (!known || demoMode || !line.starts_with("mysql ")) return line;
  return "mysql --sandbox " + line.substr(6);
}

// The old files of restored sites wait here for their removal, which runs after the restore
// has answered; whatever a stopped panel left is removed at its next start.
constexpr const char* kTrashPrefix = ".trash-";

void removeTrash(const std::string& trash) {
  auto r = runTimeout(kArchiveLimit, "", "rm", {"-rf", "--one-file-system", "--", P(trash)});
  if (r.err) logf("backups: {}", firstLine(r.err->text));
}

// Gives the unpacked tree to the site's user (a fixed script: paths and user are its
// arguments, never inside it). The tree is still in the private work directory, so no file
// ever shows up in the site as root's, and chown drops any set-user-id bit on the way. A
// device node would hand the user the disk behind it: such an archive is refused. The time
// limit is the archive's, as for everything that walks the whole tree.
Status ownTree(const std::string& tree, const std::string& user) {
  static const char* kOwn =
      "set -e\n"
      "dev=$(find \"$1\" \\( -type b -o -type c \\) -print -quit)\n"
      "if [ -n \"$dev\" ]; then echo \"files${dev#\"$1\"}\"; exit 3; fi\n"
      "chown -R -h -- \"$2:$2\" \"$1\"\n";
  auto r = runTimeout(kArchiveLimit, "", "bash", {"-c", kOwn, "zeni-restore-own", P(tree), user});
  if (r.status == 3)
    return userErr("Архив копии повреждён или чужой: {} — файл устройства", firstLine(r.out));
  if (r.err) return std::unexpected(*r.err);
  return {};
}

// Puts the unpacked tree in place of the site's files. On one file system that is two renames:
// the old tree goes aside whole (and is removed after the restore has answered), the new one
// takes its name, so the site is never seen half-empty and a failed step puts the old tree
// back. Across file systems the old contents are removed and the new ones moved over, within
// the archive's time limit.
Status replaceSiteFiles(const Site& site, const std::string& files, const std::string& work,
                        std::string& trashOut) {
  if (auto st = ownTree(files, site.User); !st) return st;
  const std::string root = P(site.Root);
  struct stat rootSt = {}, parentSt = {}, workSt = {};
  const bool haveRoot = lstat(root.c_str(), &rootSt) == 0;
  if (!haveRoot) {
    if (auto st = mkdirAll(std::filesystem::path(site.Root).parent_path().string(), 0750); !st)
      return st;
  }
  const std::string parent = std::filesystem::path(root).parent_path().string();
  bool oneFS = stat(parent.c_str(), &parentSt) == 0 && stat(P(work).c_str(), &workSt) == 0 &&
               parentSt.st_dev == workSt.st_dev && (!haveRoot || rootSt.st_dev == workSt.st_dev);
  if (oneFS) {
    const std::string trash = std::string(kBackupDir) + "/" + kTrashPrefix + randToken(4);
    if (haveRoot && ::rename(root.c_str(), P(trash).c_str()) != 0) {
      // A mount point (also one of the same file system) cannot be moved: its contents can.
      if (errno != EBUSY && errno != EXDEV) return fail("rename " + root + ": " + strerror(errno));
      oneFS = false;
    } else {
      if (::rename(P(files).c_str(), root.c_str()) != 0) {
        std::string why = strerror(errno);
        if (haveRoot) (void)::rename(P(trash).c_str(), root.c_str());
        return fail("rename " + P(files) + ": " + why);
      }
      if (haveRoot) trashOut = trash;
      return {};
    }
  }
  static const char* kReplace =
      "set -e\n"
      "mkdir -p -- \"$1\"\n"
      "find \"$1\" -mindepth 1 -delete\n"
      "find \"$2\" -mindepth 1 -maxdepth 1 -exec mv -t \"$1\" -- {} +\n"
      "chown -h -- \"$3:$3\" \"$1\"\n";
  auto r = runTimeout(kArchiveLimit, "", "bash",
                      {"-c", kReplace, "zeni-restore", root, P(files), site.User});
  if (r.err) return std::unexpected(*r.err);
  return {};
}

void failureNotice(const std::string& domain, const Error& e) {
  std::scoped_lock lk(stateMu);
  addNotice(NoticeLevel::error, "",
            "Резервная копия " + domain + " не создана: " + firstLine(e.text));
  save();
}

}  // namespace

MadeBackup makeBackup(const std::string& domain, const std::string& kindIn, bool automatic) {
  Site site;
  std::vector<SiteDB> dbs;
  {
    std::scoped_lock lk(stateMu);
    const Site* s = findSite(domain);
    if (!s) return {std::nullopt, userErr("Сайт не найден")};
    site = *s;
    for (const auto& d : state.DBs)
      if (d.Site == domain) dbs.push_back({d.Name, d.Server});
  }
  const std::string kind = normalKind(kindIn);
  const Time began = Time::now();
  const std::string id = backupID(localTime(began), randToken(2));
  const std::string work = std::string(kBackupDir) + "/.tmp-" + id;
  const std::string archive = backupFile(domain, id);

  if (auto st = mkdirAll(kBackupDir, 0700); !st) return {std::nullopt, std::unexpected(st.error())};
  if (mkdir(P(work).c_str(), 0700) != 0)
    return {std::nullopt, fail("mkdir " + P(work) + ": " + strerror(errno))};
  Cleanup removeWork{[&] { (void)removeAll(work); }};
  if (auto st = mkdirAll(work + "/db", 0700); !st)
    return {std::nullopt, std::unexpected(st.error())};
  std::string meta = metaJSON(began, readFile(customPath(domain)), dbs, kind, site);
  if (auto st = writeFile(work + "/meta.json", meta, 0600); !st)
    return {std::nullopt, std::unexpected(st.error())};

  if (kindHasDumps(kind)) {
    for (const auto& d : dbs) {
      const std::string dump = work + "/db/" + d.Name + ".sql";
      auto line = validDBName(d.Name) ? dumpCmd(d.Server, d.Name, P(dump))
                                      : Result<ShellLine>(userErr("недопустимое имя базы"));
      if (!line) return {std::nullopt, userErr("mysqldump {}: {}", d.Name, line.error().text)};
      auto r = runTimeout(kDumpLimit, "", "bash", {"-c", line->line}, line->env);
      if (r.err) return {std::nullopt, userErr("mysqldump {}: {}", d.Name, r.err->text)};
      // A dump cut short (the disk filled up, the server went away) still exits 0 through
      // the shell's redirection on some clients; its closing line is the proof.
      if (!demoMode && !dumpComplete(readTail(dump, 256)))
        return {std::nullopt,
                userErr("mysqldump {}: дамп оборван (нет строки завершения)", d.Name)};
    }
  }

  auto tar = runTimeout(kArchiveLimit, "", "tar",
                        tarCreateArgs(P(archive), P(work), P(site.Root), kind, usePigz()), kTarEnv);
  if (!tarSucceeded(tar.status, tar.out)) {
    (void)removeFile(archive);
    return {std::nullopt, std::unexpected(tar.err.value_or(Error{"tar: неизвестная ошибка"}))};
  }
  std::error_code ec;
  std::filesystem::permissions(
      P(archive), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
  auto size = std::filesystem::file_size(P(archive), ec);

  Backup b;
  b.ID = id;
  b.File = archive;
  b.Site = domain;
  b.Kind = kind;
  b.Size = ec ? 0 : int64_t(size);
  b.Auto = automatic;
  b.Local = true;
  if (!demoMode) {
    b.CheckErr = checkArchive(archive, kind, dbs);
    if (auto sum = sha256File(archive))
      b.SHA256 = *sum;
    else if (b.CheckErr.empty())
      b.CheckErr = sum.error().text;
    b.Checked = Time::now();
  }
  b.Created = Time::now();
  {
    std::scoped_lock lk(stateMu);
    state.Backups.push_back(b);
    if (!b.CheckErr.empty())
      addNotice(NoticeLevel::error, "",
                "Резервная копия " + domain + " не прошла проверку: " + b.CheckErr);
    save();
  }
  Status up = uploadBackup(b);
  {
    std::scoped_lock lk(stateMu);
    for (const auto& x : state.Backups)
      if (x.ID == id) b = x;
  }
  return {b, up};
}

Status restoreBackup(const std::string& id) {
  Backup b;
  Site site;
  {
    std::scoped_lock lk(stateMu);
    auto it = std::find_if(state.Backups.begin(), state.Backups.end(),
                           [&](const Backup& x) { return x.ID == id; });
    if (it == state.Backups.end()) return userErr("Копия не найдена");
    b = *it;
    const Site* s = findSite(b.Site);
    if (!s)
      return userErr("Сайт {} не существует — создайте его заново, затем восстановите копию",
                     b.Site);
    site = *s;
  }
  auto got = fetchBackup(b);
  if (!got) return std::unexpected(got.error());
  Cleanup removeDownload{[&] {
    if (got->temporary) (void)removeFile(got->path);
  }};

  // Whatever the archive's history, it is unpacked only into a private work directory and its
  // members (as stored) are checked before anything of the site is touched. One pass unpacks
  // and lists; a second, listing-only pass runs only to tell a foreign archive from a broken
  // one when the first failed.
  const std::string work = std::string(kBackupDir) + "/.restore-" + randToken(4);
  if (auto st = mkdirAll(kBackupDir, 0700); !st) return st;
  if (mkdir(P(work).c_str(), 0700) != 0) return fail("mkdir " + P(work) + ": " + strerror(errno));
  Cleanup removeWork{[&] { (void)removeAll(work); }};
  // The old files go once everything else is done (the imports too, which would otherwise
  // compete with the removal for the disk), and after the answer.
  std::string trash;
  Cleanup removeTrashLater{[&] {
    if (!trash.empty()) spawnTask("удаление старых файлов сайта", [t = trash] { removeTrash(t); });
  }};
  const std::string into = work + "/x", listing = work + "/list";
  if (mkdir(P(into).c_str(), 0700) != 0) return fail("mkdir " + P(into) + ": " + strerror(errno));
  auto x = runTimeout(kArchiveLimit, "", "tar",
                      tarExtractArgs(P(got->path), P(into), P(listing), usePigz()), kTarEnv);
  if (x.err) {
    auto list = runTimeout(kArchiveLimit, "", "tar", tarListArgs(P(got->path), usePigz()), kTarEnv);
    if (list.err) return userErr("Архив копии не читается: {}", firstLine(list.err->text));
    if (auto st = checkRestoreListing(list.out); !st) return st;
    return std::unexpected(*x.err);
  }
  if (!demoMode)
    if (auto st = checkRestoreListing(readFile(listing)); !st) return st;

  const std::string files = into + "/files", dbDir = into + "/db";
  Kind filesKind = kindOf(files), dbKind = kindOf(dbDir);
  if (filesKind != Kind::Missing && filesKind != Kind::Dir)
    return userErr("Архив копии повреждён или чужой: files не каталог");
  if (dbKind != Kind::Missing && dbKind != Kind::Dir)
    return userErr("Архив копии повреждён или чужой: db не каталог");
  std::vector<std::pair<std::string, std::string>> dumps;  // name, file
  if (dbKind == Kind::Dir) {
    std::error_code ec;
    std::vector<std::string> entries;
    for (const auto& e : std::filesystem::directory_iterator(P(dbDir), ec))
      entries.push_back(e.path().filename().string());
    std::sort(entries.begin(), entries.end());
    for (const auto& e : entries) {
      auto name = dumpName(e);
      if (!name) continue;
      if (kindOf(dbDir + "/" + e) != Kind::File)
        return userErr("Архив копии повреждён или чужой: db/{} не файл", e);
      dumps.emplace_back(*name, dbDir + "/" + e);
    }
  }

  if (filesKind == Kind::Dir) {
    if (!plainUserName(site.User)) return userErr("Неверный владелец сайта: {}", site.User);
    if (auto st = replaceSiteFiles(site, files, work, trash); !st) return st;
  }

  for (const auto& [name, file] : dumps) {
    std::string server;
    {
      std::scoped_lock lk(stateMu);
      for (const auto& d : state.DBs)
        if (d.Name == name) server = d.Server;
    }
    (void)sqlOn(server, "CREATE DATABASE IF NOT EXISTS `" + name + "` CHARACTER SET utf8mb4;");
    auto line = importCmd(server, name, P(file));
    if (!line) return std::unexpected(line.error());
    if (server.empty()) line->line = sandboxed(line->line);
    auto r = runTimeout(kDumpLimit, "", "bash", {"-c", line->line}, line->env);
    if (r.err) return std::unexpected(*r.err);
  }
  return {};
}

Status deleteBackup(const std::string& id) {
  std::vector<Backup> gone;
  {
    std::scoped_lock lk(stateMu);
    auto keep = std::stable_partition(state.Backups.begin(), state.Backups.end(),
                                      [&](const Backup& x) { return x.ID != id; });
    gone.assign(keep, state.Backups.end());
    state.Backups.erase(keep, state.Backups.end());
    if (gone.empty()) return userErr("Копия не найдена");
    for (const auto& b : gone)
      // Only files of the backup folder: a record never removes anything elsewhere.
      if (!b.File.empty() && safeUnder(kBackupDir, b.File).second) (void)removeFile(b.File);
    save();
  }
  for (const auto& b : gone)
    if (!b.Remote.empty()) spawnTask("удаление копии с FTP", [b] { deleteRemote(b); });
  return {};
}

void sweepBackupWork() {
  if (demoMode) return;
  std::error_code ec;
  std::vector<std::string> gone;
  for (const auto& e : std::filesystem::directory_iterator(P(kBackupDir), ec)) {
    std::string n = e.path().filename().string();
    if (n.starts_with(kTrashPrefix) || n.starts_with(".restore-") || n.starts_with(".tmp-") ||
        n.starts_with(".dl-"))
      gone.push_back(std::string(kBackupDir) + "/" + n);
  }
  for (const auto& g : gone) removeTrash(g);
}

void autoBackups() {
  std::vector<std::string> domains;
  int64_t keep;
  {
    std::scoped_lock lk(stateMu);
    for (const auto& s : state.Sites) domains.push_back(s.Domain);
    keep = state.Settings.BackupKeep;
  }
  for (const auto& d : domains) {
    auto made = makeBackup(d, "full", true);
    if (!made.status) failureNotice(d, made.status.error());
    std::vector<std::string> victims;
    {
      std::scoped_lock lk(stateMu);
      victims = retentionVictims(state.Backups, d, keep);
    }
    for (const auto& id : victims) (void)deleteBackup(id);
  }
}

void manualBackups(std::vector<std::string> domains, std::string kind, std::string user,
                   std::string ip) {
  for (const auto& d : domains) {
    Time began = Time::now();
    auto t0 = std::chrono::steady_clock::now();
    auto made = makeBackup(d, kind, false);
    {
      std::scoped_lock lk(stateMu);
      runningBackups.erase(d);
      if (!made.status)
        addNotice(NoticeLevel::error, "",
                  "Резервная копия " + d + " не создана: " + firstLine(made.status.error().text));
      save();
    }
    OpEntry e;
    e.Time = began;
    e.User = user;
    e.IP = ip;
    e.Action = "Резервная копия (готово)";
    e.Object = d;
    e.Status = made.status ? "ok" : "error";
    if (!made.status) e.Error = made.status.error().text;
    e.Ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    appendJSONL("ops.jsonl", e);
  }
}

}  // namespace zv
