// Making, restoring and deleting archives. stateMu is held only to copy records in and to
// record results; tar, the dumps, the imports and the transfers run without it.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ranges>
#include <thread>

#include "backups/apply.h"
#include "backups/backups.h"
#include "backups/storage.h"
#include "core/asuser.h"
#include "core/change.h"
#include "core/consume.h"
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
#include "databases/model.h"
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

// Commands that walk a whole tree or archive may complain once per member: only the tail of
// what they say is kept (in `out`), never all of it.
RunResult runBounded(const std::string& program, std::vector<std::string> args,
                     std::vector<std::string> env = {}) {
  TailKeeper tail(16 * 1024);
  Cmd c;
  c.program = program;
  c.args = std::move(args);
  c.limit = kArchiveLimit;
  c.env = std::move(env);
  c.sink = tail.sink();
  RunResult r = runCmd(c);
  r.out = trim(tail.text());
  return r;
}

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

// tar's listing of an archive, one member at a time into `member`: a listing of millions of
// members is never held, only the line being read and the tail kept for an error text.
RunResult listArchive(const std::string& archive,
                      const std::function<void(std::string_view, bool)>& member) {
  LineSplitter split(member);
  Cmd c;
  c.program = "tar";
  c.args = tarListArgs(archive, usePigz());
  c.limit = kArchiveLimit;
  c.env = kTarEnv;
  c.sink = split.sink();
  RunResult r = runCmd(c);
  split.finish();
  return r;
}

// Proves a freshly written archive readable: the whole gzip stream is read and its listing
// holds what the kind promises. "" when it passed, else the reason.
std::string checkArchive(const std::string& archive, BackupKind kind,
                         const std::vector<SiteDB>& dbs) {
  MadeListingCheck check(kind, dbs);
  auto r = listArchive(P(archive), [&](std::string_view name, bool) { check.member(name); });
  if (r.err) return "архив не читается: " + firstLine(r.err->text);
  if (auto st = check.finish(); !st) return st.error().text;
  return "";
}

// The listing tar wrote while extracting, read in pieces.
Status checkListingFile(const std::string& listing) {
  RestoreListingCheck check;
  LineSplitter split([&](std::string_view name, bool cut) { check.member(name, cut); });
  std::ifstream in(P(listing), std::ios::binary);
  if (!in) return fail("open " + P(listing) + ": " + strerror(errno));
  std::string buf(1 << 16, '\0');
  while (in) {
    in.read(buf.data(), std::streamsize(buf.size()));
    split.feed(std::string_view(buf.data(), size_t(in.gcount())));
  }
  split.finish();
  return check.finish();
}

// The first step of the site root's path that is a link or not a folder; "" when every step is
// a real folder (or the path ends in a missing one). The user's own tar would only ever read
// what the user may read, but a root that leads elsewhere is no site's tree to archive.
std::string linkStep(const std::string& root) {
  std::string path;
  for (auto part : std::views::split(std::string_view(root), '/')) {
    std::string_view p(part.begin(), part.end());
    if (p.empty()) continue;
    path += "/";
    path += p;
    struct stat st {};
    if (lstat(P(path).c_str(), &st) != 0) return "";
    if (!S_ISDIR(st.st_mode)) return path;
  }
  return "";
}

Status refuseLinkedRoot(const Site& site) {
  if (auto step = linkStep(site.Root); !step.empty())
    return userErr(
        "Корень сайта {} — символическая ссылка или путь к нему идёт через ссылку ({}): "
        "файлы сайта не копируются и не восстанавливаются",
        site.Root, step);
  return {};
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

// Earlier panels moved the old files of restored sites here (root's own folder) before removing
// them; what a stopped one left is removed at the next start. The old files now wait beside
// the site's root and are removed by the site's user.
constexpr const char* kTrashPrefix = ".trash-";

void removeTrash(const std::string& trash) {
  auto r = runBounded("rm", {"-rf", "--one-file-system", "--", P(trash)});
  if (r.err) logf("backups: {}", firstLine(r.err->text));
}

// A device node would hand the user the disk behind it: such an archive is refused before the
// site is touched. The tree is root's private work directory, so root may walk it.
Status refuseDevices(const std::string& tree) {
  static const char* kDevices =
      "set -e\n"
      "dev=$(find \"$1\" \\( -type b -o -type c \\) -print -quit)\n"
      "if [ -n \"$dev\" ]; then echo \"files${dev#\"$1\"}\"; exit 3; fi\n";
  auto r = runBounded("bash", {"-c", kDevices, "zeni-restore-devices", P(tree)});
  if (r.status == 3)
    return userErr("Архив копии повреждён или чужой: {} — файл устройства", firstLine(r.out));
  return r.toStatus();
}

// Where the restored tree waits and where the old one goes aside: beside the site's root, in
// the user's own folder, so that both renames are the user's and stay on one file system.
struct Placement {
  std::string root, staging, old;  // system paths (through P)
  std::string user;
  bool swapped = false;
};

Placement placementFor(const Site& site) {
  const std::string root = P(site.Root);
  const std::string parent = std::filesystem::path(root).parent_path().string();
  const std::string token = randToken(4);
  return {root, parent + "/.zv-restore-" + token, parent + "/.zv-old-" + token, site.User};
}

// Root reads its private copy and streams it; the site's user creates every file of the site
// from that stream, so nothing in the user's home is ever created or followed by root.
Status stageFiles(const Placement& pl, const std::string& files) {
  static const char* kStage =
      "set -o pipefail\n"
      "cd /\n"
      "runuser -u \"$3\" -- mkdir -p -- \"$(dirname -- \"$2\")\"\n"
      "runuser -u \"$3\" -- mkdir -m 0700 -- \"$2\"\n"
      "tar -cf - -C \"$1\" . | runuser -u \"$3\" -- tar -xpf - -C \"$2\"\n";
  auto r = runBounded("bash", {"-c", kStage, "zeni-restore-stage", P(files), pl.staging, pl.user});
  return r.toStatus();
}

// A placement script run as the site's user, with the site root, the staged tree and the
// place the old tree goes aside to as $1, $2 and $3.
RunResult asSiteUser(const Placement& pl, const char* script, const char* name) {
  return runCmd(asUserCmd(Cmd{.program = "bash",
                              .args = {"-c", script, name, pl.root, pl.staging, pl.old},
                              .limit = kArchiveLimit},
                          pl.user));
}

// As the site's user: the old root goes aside whole and the new one takes its name (the site
// is never seen half-empty). A root that is a mount point cannot be renamed: its contents move.
Status swapFiles(Placement& pl) {
  static const char* kSwap =
      "set -e\n"
      "if [ -e \"$1\" ] || [ -L \"$1\" ]; then\n"
      "  if ! mv -T -- \"$1\" \"$3\" 2>/dev/null; then\n"
      "    mkdir -m 0700 -- \"$3\"\n"
      "    find \"$1\" -mindepth 1 -maxdepth 1 -exec mv -t \"$3\" -- {} +\n"
      "    find \"$2\" -mindepth 1 -maxdepth 1 -exec mv -t \"$1\" -- {} +\n"
      "    rmdir -- \"$2\"\n"
      "    exit 0\n"
      "  fi\n"
      "fi\n"
      "mv -T -- \"$2\" \"$1\"\n";
  auto r = asSiteUser(pl, kSwap, "zeni-restore-swap");
  if (r.err) return std::unexpected(*r.err);
  pl.swapped = true;
  return {};
}

// As the site's user: the restored tree goes and the old one comes back to its place.
Status swapBack(const Placement& pl) {
  static const char* kBack =
      "set -e\n"
      "if [ ! -e \"$3\" ]; then rm -rf -- \"$1\"; exit 0; fi\n"
      "if rm -rf -- \"$1\" 2>/dev/null; then mv -T -- \"$3\" \"$1\"; exit 0; fi\n"
      "find \"$1\" -mindepth 1 -delete\n"
      "find \"$3\" -mindepth 1 -maxdepth 1 -exec mv -t \"$1\" -- {} +\n"
      "rmdir -- \"$3\"\n";
  auto r = asSiteUser(pl, kBack, "zeni-restore-back");
  return r.toStatus();
}

// As the site's user: a path in the user's own folder goes.
void removeAsUser(const std::string& user, const std::string& path) {
  auto r = runBounded("runuser", {"-u", user, "--", "rm", "-rf", "--one-file-system", "--", path});
  if (r.err) logf("backups: {}", firstLine(r.err->text));
}

std::atomic<int> oldFilesLeft{0};

// A database back as it was before the restore: emptied and filled from its dump, or dropped
// when it did not exist before.
Status restoreOldDB(const std::string& server, const std::string& name, bool existed,
                    const std::string& dump) {
  const std::string q = "`" + name + "`";
  std::string sql = "DROP DATABASE IF EXISTS " + q + ";";
  if (existed) sql += " CREATE DATABASE " + q + " CHARACTER SET utf8mb4;";
  if (auto out = sqlOn(server, sql); !out) return std::unexpected(out.error());
  if (!existed || demoMode) return {};
  auto line = importCmd(server, name, P(dump));
  if (!line) return std::unexpected(line.error());
  if (server.empty()) line->line = sandboxed(line->line);
  auto r = runTimeout(kDumpLimit, "", "bash", {"-c", line->line}, line->env);
  return r.toStatus();
}

void failureNotice(const std::string& domain, const Error& e) {
  std::scoped_lock lk(stateMu);
  addNotice(NoticeLevel::error, "",
            "Резервная копия " + domain + " не создана: " + firstLine(e.text));
  saveNotices();
}

}  // namespace

MadeBackup makeBackup(const std::string& domain, BackupKind kind, bool automatic) {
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
  if (kindHasFiles(kind)) {
    if (!plainUserName(site.User))
      return {std::nullopt, userErr("Неверный владелец сайта: {}", site.User)};
    if (auto st = refuseLinkedRoot(site); !st) return {std::nullopt, std::unexpected(st.error())};
  }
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

  // The site's files are read by the site's user only; root writes the archive from the stream.
  // tar's warnings for a tree of millions of files are kept as a tail, never whole.
  TailKeeper said(16 * 1024);
  Cmd make;
  make.program = "bash";
  make.args = backupScriptArgs(P(archive), P(work), P(site.Root),
                               kindHasFiles(kind) ? site.User : "", usePigz() ? "pigz" : "gzip");
  make.limit = kArchiveLimit;
  make.env = kTarEnv;
  make.sink = said.sink();
  auto tar = runCmd(make);
  if (!tarSucceeded(tar.status, said.text())) {
    (void)removeFile(archive);
    if (tar.status < 0) return {std::nullopt, std::unexpected(tar.err.value_or(Error{"tar"}))};
    // The script's own codes name the part that failed; any other is the site user's tar's.
    const char* what = tar.status == 91   ? "сжатие архива"
                       : tar.status == 90 ? "tar (описание и дампы)"
                                          : "tar";
    return {std::nullopt,
            fail(fmt::format("{}: exit status {}\n{}", what, tar.status, trim(said.text())))};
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
    StateChange change;
    state.Backups.push_back(b);
    if (!b.CheckErr.empty())
      addNotice(NoticeLevel::error, "",
                "Резервная копия " + domain + " не прошла проверку: " + b.CheckErr);
    // An archive without its record would be found by nothing and removed by nobody.
    if (auto st = change.commit([&] { return removeFile(archive); }); !st)
      return {std::nullopt, std::unexpected(st.error())};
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
  const std::string into = work + "/x", listing = work + "/list";
  if (mkdir(P(into).c_str(), 0700) != 0) return fail("mkdir " + P(into) + ": " + strerror(errno));
  auto x = runBounded("tar", tarExtractArgs(P(got->path), P(into), P(listing), usePigz()), kTarEnv);
  if (x.err) {
    RestoreListingCheck check;
    auto list = listArchive(P(got->path),
                            [&](std::string_view name, bool cut) { check.member(name, cut); });
    if (list.err) return userErr("Архив копии не читается: {}", firstLine(list.err->text));
    if (auto st = check.finish(); !st) return st;
    return std::unexpected(*x.err);
  }
  if (!demoMode)
    if (auto st = checkListingFile(listing); !st) return st;

  const std::string files = into + "/files", dbDir = into + "/db";
  Kind filesKind = kindOf(files), dbKind = kindOf(dbDir);
  if (filesKind != Kind::Missing && filesKind != Kind::Dir)
    return userErr("Архив копии повреждён или чужой: files не каталог");
  if (dbKind != Kind::Missing && dbKind != Kind::Dir)
    return userErr("Архив копии повреждён или чужой: db не каталог");
  struct Import {
    std::string name, file, server;
    bool existed = false;  // on the server before the restore: its dump is the way back
    bool touched = false;  // its import began
  };
  std::vector<Import> imports;
  std::vector<std::string> foreign;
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
      // Only the site's own databases: an archive (perhaps fetched back from FTP, perhaps
      // another site's) never overwrites a database the panel gives to someone else.
      std::optional<std::string> server;
      {
        std::scoped_lock lk(stateMu);
        for (const auto& d : state.DBs)
          if (d.Name == *name && d.Site == site.Domain) server = d.Server;
      }
      if (!server) {
        foreign.push_back(*name);
        continue;
      }
      imports.push_back({*name, dbDir + "/" + e, *server});
    }
  }
  if (!foreign.empty()) {
    std::string names;
    for (const auto& n : foreign) names += (names.empty() ? "" : ", ") + n;
    logf("backups: restore of {}: skipped databases that are not the site's: {}", site.Domain,
         names);
    std::scoped_lock lk(stateMu);
    addNotice(
        NoticeLevel::warn, "",
        "Восстановление " + site.Domain + ": пропущены базы, не принадлежащие сайту: " + names);
    saveNotices();
  }

  std::optional<Placement> placed;
  if (filesKind == Kind::Dir) {
    if (!plainUserName(site.User)) return userErr("Неверный владелец сайта: {}", site.User);
    if (auto st = refuseLinkedRoot(site); !st) return st;
    if (auto st = refuseDevices(files); !st) return st;
  }

  // The way back first: every database about to be overwritten is dumped into the work folder
  // while nothing of the site has changed yet.
  const std::string oldDir = work + "/old";
  if (!imports.empty())
    if (auto st = mkdirAll(oldDir, 0700); !st) return st;
  for (auto& im : imports) {
    auto out = sqlOn(im.server, "SHOW DATABASES LIKE " + sqlStr(im.name) + ";");
    if (!out)
      return userErr("Восстановление остановлено на шаге «проверка базы {}»: {}", im.name,
                     firstLine(out.error().text));
    // "_" matches any character in LIKE: only a line that is this very name counts.
    for (const auto& l : splitLines(*out)) im.existed = im.existed || trim(l) == im.name;
    if (!im.existed || demoMode) continue;
    const std::string dump = oldDir + "/" + im.name + ".sql";
    auto line = dumpCmd(im.server, im.name, P(dump));
    if (!line) return std::unexpected(line.error());
    auto r = runTimeout(kDumpLimit, "", "bash", {"-c", line->line}, line->env);
    if (r.err || !dumpComplete(readTail(dump, 256)))
      return userErr("Восстановление остановлено на шаге «сохранение текущей базы {}»: {}", im.name,
                     r.err ? firstLine(r.err->text) : "дамп оборван");
  }

  if (filesKind == Kind::Dir) {
    Placement pl = placementFor(site);
    auto st = stageFiles(pl, files);
    if (st) st = swapFiles(pl);
    if (!st) {
      // The site's root was not replaced: only what was staged goes.
      if (!pl.swapped) removeAsUser(pl.user, pl.staging);
      return userErr("Восстановление остановлено на шаге «файлы сайта»: {}",
                     firstLine(st.error().text));
    }
    placed = pl;
  }

  for (auto& im : imports) {
    im.touched = true;
    (void)sqlOn(im.server,
                "CREATE DATABASE IF NOT EXISTS `" + im.name + "` CHARACTER SET utf8mb4;");
    auto line = importCmd(im.server, im.name, P(im.file));
    Status st = line ? Status{} : Status(std::unexpected(line.error()));
    if (st) {
      if (im.server.empty()) line->line = sandboxed(line->line);
      auto r = runTimeout(kDumpLimit, "", "bash", {"-c", line->line}, line->env);
      if (r.err) st = std::unexpected(*r.err);
    }
    if (st) continue;
    // All or nothing: the old files come back and every database touched gets its old tables.
    std::vector<std::string> undoErrs;
    if (placed)
      if (auto b2 = swapBack(*placed); !b2)
        undoErrs.push_back("файлы: " + firstLine(b2.error().text));
    for (const auto& t : imports) {
      if (!t.touched) break;
      auto back = restoreOldDB(t.server, t.name, t.existed, oldDir + "/" + t.name + ".sql");
      if (!back) undoErrs.push_back("база " + t.name + ": " + firstLine(back.error().text));
    }
    std::string tail = undoErrs.empty()
                           ? "файлы и базы сайта возвращены к прежнему состоянию"
                           : "вернуть прежнее не удалось (" + join(undoErrs, "; ") + ")";
    if (!undoErrs.empty()) {
      std::scoped_lock lk(stateMu);
      addNotice(NoticeLevel::error, "",
                "Восстановление " + site.Domain + " не удалось и не отменено: " + tail);
      saveNotices();
    }
    return userErr("Восстановление остановлено на шаге «импорт базы {}»: {}; {}", im.name,
                   firstLine(st.error().text), tail);
  }

  // The old files go after the answer, as the user, once the imports no longer compete for
  // the disk.
  if (placed) {
    oldFilesLeft++;
    spawnTask("удаление старых файлов сайта", [user = placed->user, old = placed->old] {
      removeAsUser(user, old);
      oldFilesLeft--;
    });
  }
  return {};
}

std::string checkBackupArchive(const std::string& archive, BackupKind kind,
                               const std::vector<SiteDB>& dbs) {
  return checkArchive(archive, kind, dbs);
}

bool oldFilesPending() {
  return oldFilesLeft > 0;
}

Status deleteBackup(const std::string& id) {
  std::vector<Backup> gone;
  {
    std::scoped_lock lk(stateMu);
    StateChange change;
    auto keep = std::stable_partition(state.Backups.begin(), state.Backups.end(),
                                      [&](const Backup& x) { return x.ID != id; });
    gone.assign(keep, state.Backups.end());
    state.Backups.erase(keep, state.Backups.end());
    if (gone.empty()) return userErr("Копия не найдена");
    // The record goes first: an archive removed while its record stays would be a copy that
    // the list shows and nothing can restore.
    if (auto st = change.commit(); !st) return st;
    for (const auto& b : gone)
      // Only files of the backup folder: a record never removes anything elsewhere.
      if (!b.File.empty() && safeUnder(kBackupDir, b.File).second) (void)removeFile(b.File);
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
    auto made = makeBackup(d, BackupKind::full, true);
    if (!made.status) failureNotice(d, made.status.error());
    std::vector<std::string> victims;
    {
      std::scoped_lock lk(stateMu);
      victims = retentionVictims(state.Backups, d, keep);
    }
    for (const auto& id : victims) (void)deleteBackup(id);
  }
}

void manualBackups(std::vector<std::string> domains, BackupKind kind, std::string user,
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
      saveNotices();
    }
    OpEntry e;
    e.Time = began;
    e.User = user;
    e.IP = ip;
    e.Action = "Резервная копия (готово)";
    e.Object = d;
    e.Status = made.status ? OpStatus::ok : OpStatus::error;
    if (!made.status) e.Error = made.status.error().text;
    e.Ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    appendJSONL("ops.jsonl", e);
  }
}

}  // namespace zv
