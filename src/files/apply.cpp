#include "files/apply.h"

#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>

#include "core/archive.h"
#include "core/asuser.h"
#include "core/files.h"
#include "core/fsops.h"
#include "core/globals.h"
#include "core/locks.h"
#include "core/names.h"
#include "core/os.h"
#include "core/run.h"
#include "core/state.h"
#include "core/utf8.h"

namespace zv {

namespace {

std::map<uid_t, std::string> ownerCache;  // ownerCacheMu

std::string dirName(const std::string& p) {
  auto s = p.find_last_of('/');
  return s == 0 || s == std::string::npos ? "/" : p.substr(0, s);
}

std::string baseName(const std::string& p) {
  auto s = p.find_last_of('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

void ensureProgram(const std::string& program) {
  if (!have(program)) (void)pkgInstall({program});  // a failed installation shows in the run
}

// The verbose listing, streamed through the member check: the output is never held whole.
Status checkMembers(ArchiveKind kind, const std::string& archive) {
  ListingFormat f = kind == ArchiveKind::Zip ? ListingFormat::Zip : ListingFormat::Tar;
  MemberCheck check(f);
  auto l = memberListing(f, archive);
  Cmd c{l.program, l.args};
  c.sink = [&](std::string_view piece) { check.feed(piece); };
  auto r = runCmd(c);
  if (r.err) return std::unexpected(*r.err);
  return check.result();
}

// The site user whose home a path reaches by following its links, one step at a time the way the
// kernel does, or by naming the home's folder some other way (a bind mount, /var/www reached
// through a link); "" when it reaches none. Only what lies outside every site home is read here, so
// nothing a site user controls decides the answer.
std::string reachedTenant(const std::string& path, const std::vector<std::string>& users) {
  struct Home {
    dev_t dev;
    ino_t ino;
    std::string name;
  };
  std::vector<Home> homes;
  for (const auto& u : users) {
    struct stat st {};
    if (stat(("/var/www/" + u).c_str(), &st) == 0) homes.push_back({st.st_dev, st.st_ino, u});
  }
  std::deque<std::string> todo;
  auto pushFront = [&](const std::string& p) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= p.size()) {
      size_t j = p.find('/', i);
      if (j == std::string::npos) j = p.size();
      if (j > i) parts.push_back(p.substr(i, j - i));
      i = j + 1;
    }
    todo.insert(todo.begin(), parts.begin(), parts.end());
  };
  pushFront(path);
  std::string cur = "/";
  int hops = 0;
  while (!todo.empty()) {
    std::string part = todo.front();
    todo.pop_front();
    if (part == ".") continue;
    if (part == "..") {  // cur holds no link, so its lexical parent is the real one
      cur = dirName(cur);
      continue;
    }
    std::string next = joinPath(cur, part);
    if (auto u = siteTreeUser(next, users, true); !u.empty()) return u;
    struct stat st {};
    if (lstat(next.c_str(), &st) != 0) return "";
    if (!S_ISLNK(st.st_mode)) {
      for (const auto& h : homes)
        if (h.dev == st.st_dev && h.ino == st.st_ino) return h.name;
      cur = next;
      continue;
    }
    if (++hops > 40) return "";
    std::vector<char> buf(PATH_MAX + 1);
    ssize_t n = readlink(next.c_str(), buf.data(), PATH_MAX);
    if (n <= 0) return "";
    std::string target(buf.data(), size_t(n));
    if (target[0] == '/') cur = "/";
    pushFront(target);
  }
  return "";
}

}  // namespace

Result<Actor> actorFor(const std::string& path) {
  // Demo mode has no real users: everything stays inside the demo root as the process.
  if (demoMode) return Actor{};
  auto users = siteUserNames();
  std::string user = siteTreeUser(path, users, true);
  if (user.empty()) user = reachedTenant(path, users);
  if (user.empty()) return Actor{};
  auto ids = lookupUser(user);
  if (!ids) return std::unexpected(ids.error());
  return Actor{std::move(*ids)};
}

std::vector<std::string> siteUserNames() {
  std::scoped_lock lk(stateMu);
  std::vector<std::string> names;
  for (const auto& u : state.Users) names.push_back(u.Name);
  return names;
}

std::string ownerName(uid_t uid) {
  {
    std::scoped_lock lk(ownerCacheMu);
    if (auto it = ownerCache.find(uid); it != ownerCache.end()) return it->second;
  }
  std::string name = std::to_string(uid);
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found && found->pw_name)
    name = found->pw_name;
  std::scoped_lock lk(ownerCacheMu);
  ownerCache.emplace(uid, name);
  return name;
}

Result<std::vector<FileStat>> listFiles(const std::string& path) {
  auto who = actorFor(path);
  if (!who) return std::unexpected(who.error());
  auto rows = asUser(who->get(), [&] { return listDir(path); });
  if (!rows) return userErr("Не удалось открыть {}: {}", path, rows.error().text);
  return rows;
}

Result<std::string> readText(const std::string& path) {
  auto who = actorFor(path);
  if (!who) return std::unexpected(who.error());
  return asUser(who->get(), [&]() -> Result<std::string> {
    auto st = statPath(path, true);
    if (!st) return std::unexpected(st.error());
    if (st->dir) return std::unexpected(sysErr("read", path, EISDIR));
    if (!st->regular) return userErr("Это не текстовый файл");
    if (st->size > int64_t(kEditorMax)) return userErr("Файл больше 3 МБ — скачайте его");
    // One byte over the limit is enough to know the file grew past it meanwhile.
    bool special = false;
    auto text = readRegular(path, kEditorMax + 1, &special);
    if (special) return userErr("Это не текстовый файл");
    if (!text) return std::unexpected(text.error());
    if (text->size() > kEditorMax) return userErr("Файл больше 3 МБ — скачайте его");
    if (!validUTF8(*text)) return userErr("Это не текстовый файл");
    return text;
  });
}

Status writeText(const std::string& path, std::string_view text) {
  auto who = actorFor(path);
  if (!who) return std::unexpected(who.error());
  // As root a link is never resolved: whoever made it chose where root would write. As the site
  // user it may be: the kernel lets it lead only where the user could write anyway.
  if (!who->get())
    if (auto st = statPath(path, false); st && st->link)
      return userErr("{} — символическая ссылка: откройте файл, на который она указывает", path);
  bool created = false;
  return asUser(who->get(), [&] { return replaceFile(path, text, &created); });
}

Status makeEntry(const std::string& path, bool dir) {
  auto who = actorFor(dirName(path));
  if (!who) return std::unexpected(who.error());
  return asUser(who->get(), [&] { return dir ? makeDir(path) : createEmptyFile(path); });
}

Status renameEntry(const std::string& from, const std::string& to) {
  auto a = actorFor(dirName(from));
  if (!a) return std::unexpected(a.error());
  auto b = actorFor(dirName(to));
  if (!b) return std::unexpected(b.error());
  // Nobody may both take the entry from one folder and put it into the other: root must not touch
  // the site user's folder, the user cannot write root's or another user's.
  if (a->name() != b->name())
    return userErr(
        "Нельзя перенести {} в {}: папки принадлежат разным пользователям — "
        "скопируйте и удалите",
        from, to);
  return asUser(a->get(), [&]() -> Status {
    if (statPath(to, false)) return userErr("{} уже существует", to);
    if (auto st = renameNoReplace(from, to); !st) {
      if (statPath(to, false)) return userErr("{} уже существует", to);
      return st;
    }
    return {};
  });
}

Status deletePaths(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    auto path = cleanRequestPath(p);
    if (!path) return std::unexpected(path.error());
    if (deleteRefused(*path)) return userErr("Нельзя удалить {}", *path);
    // The folder that changes is the parent: a site user's own home is removed by root from root's
    // /var/www, without following any link below it.
    auto who = actorFor(dirName(*path));
    if (!who) return std::unexpected(who.error());
    if (auto st = asUser(who->get(), [&] { return removeTree(*path); }); !st) return st;
  }
  return {};
}

Result<OpenedFile> openDownload(const std::string& path) {
  auto who = actorFor(path);
  if (!who) return std::unexpected(who.error());
  return asUser(who->get(), [&] { return openForDownload(path); });
}

Status saveUpload(const std::string& dir, UploadFile& file, const std::string& name) {
  auto who = actorFor(dir);
  if (!who) return std::unexpected(who.error());
  return asUser(who->get(), [&] { return file.open(dir, name); });
}

Status commitUpload(const std::string& dir, UploadFile& file) {
  auto who = actorFor(dir);
  if (!who) return std::unexpected(who.error());
  return asUser(who->get(), [&] { return file.commit(); });
}

Status copyInto(const std::vector<std::string>& sources, const std::string& dest) {
  auto writer = actorFor(dest);
  if (!writer) return std::unexpected(writer.error());
  for (const auto& s : sources) {
    auto src = cleanRequestPath(s);
    if (!src) return std::unexpected(src.error());
    auto reader = actorFor(*src);
    if (!reader) return std::unexpected(reader.error());
    if (reader->name() == writer->name()) {
      // --remove-destination: an existing entry of that name (a link a site user planted) is
      // replaced, never written through.
      Cmd c{"cp", {"-a", "--remove-destination", "--", *src, dest + "/"}};
      if (auto st = runCmd(asUserCmd(c, writer->get())).toStatus(); !st) return st;
      continue;
    }
    // Across owners each side acts as its own: one tar reads as the source's owner, the other
    // writes as the destination's, so neither reaches anything its user could not.
    static const char* kPipe =
        "set -o pipefail\n"
        "as() { u=$1; shift; if [ -n \"$u\" ]; then runuser -u \"$u\" -- "
        "\"$@\"; else \"$@\"; fi; }\n"
        "as \"$3\" tar -cf - -C \"$1\" -- \"$2\" |"
        " as \"$4\" tar -xf - -C \"$5\" --no-same-owner "
        "--no-same-permissions\n";
    std::string base = *src == "/" ? "." : "./" + baseName(*src);
    Cmd c{
        "bash",
        {"-c", kPipe, "zenivolta-copy", dirName(*src), base, reader->name(), writer->name(), dest}};
    if (auto st = runCmd(c).toStatus(); !st) return st;
  }
  return {};
}

Status changeModes(const std::vector<std::string>& paths, const std::string& mode,
                   const std::string& owner, bool recursive) {
  for (const auto& p : paths) {
    auto path = cleanRequestPath(p);
    if (!path) return std::unexpected(path.error());
    auto who = actorFor(*path);
    if (!who) return std::unexpected(who.error());
    if (!who->get())
      if (auto st = statPath(*path, false); st && st->link)
        return userErr(
            "{} — символическая ссылка: права и владельца меняют у "
            "самого файла или папки",
            *path);
    for (const auto& [program, value] : {std::pair{"chmod", mode}, std::pair{"chown", owner}}) {
      if (value.empty()) continue;
      Cmd c{program, {}};
      if (recursive) c.args.push_back("-R");
      c.args.push_back(value);
      c.args.push_back(*path);
      auto r = runCmd(asUserCmd(c, who->get()));
      if (!r.err) continue;
      if (who->get() && r.out.find("Operation not permitted") != std::string::npos)
        return userErr(
            "Внутри папки пользователя {} права и владельца меняют "
            "от его имени, а ему "
            "это не разрешено: {}",
            who->name(), firstLine(r.out));
      return std::unexpected(*r.err);
    }
  }
  return {};
}

Status extractArchive(const std::string& archive) {
  ArchiveKind kind = archiveKind(archive);
  if (kind == ArchiveKind::Unknown)
    return userErr("Поддерживаются zip, tar, tar.gz, tar.bz2, tar.xz, gz");
  const std::string dir = dirName(archive);
  // Inside a site user's tree the user could have planted links where the archive's members land:
  // unpack with that user's rights, so a link leads nowhere the user cannot write anyway.
  auto who = actorFor(dir);
  if (!who) return std::unexpected(who.error());
  if (kind == ArchiveKind::Zip) ensureProgram("unzip");
  // As root, a device node or FIFO from the archive would be made for real: look first.
  if (!who->get() && kind != ArchiveKind::Gunzip && !demoMode)
    if (auto st = checkMembers(kind, archive); !st) return st;
  Cmd c = extractCommand(kind, archive, dir, who->name());
  auto r = runCmd(c);
  // unzip's status 1 means warnings only (such as "../" components it skipped).
  bool warningOnly = kind == ArchiveKind::Zip && r.status == 1 && !r.timedOut;
  if (r.err && !warningOnly) return std::unexpected(*r.err);
  return {};
}

Status compressFiles(const CompressPlan& plan) {
  const std::string archive = joinPath(plan.dir, plan.name);
  auto who = actorFor(plan.dir);
  if (!who) return std::unexpected(who.error());
  // tar and zip write through a link at the archive's name; as root that could be anywhere.
  auto existing = asUser(who->get(), [&] { return statPath(archive, false); });
  if (existing && existing->link) return userErr("{} уже существует", archive);
  if (plan.zip) ensureProgram("zip");
  return runCmd(compressCommand(plan, who->name())).toStatus();
}

}  // namespace zv
