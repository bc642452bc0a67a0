#include "files/apply.h"

#include <pwd.h>
#include <map>
#include <mutex>

#include "core/files.h"
#include "core/fsops.h"
#include "core/locks.h"
#include "core/os.h"
#include "core/run.h"
#include "core/state.h"

namespace zv {

namespace {

std::map<uid_t, std::string> ownerCache;  // ownerCacheMu

Status runLine(const CmdLine& c) {
  auto r = run(c.program, c.args);
  if (r.err) return std::unexpected(*r.err);
  return {};
}

std::string dirName(const std::string& p) {
  auto s = p.find_last_of('/');
  return s == 0 || s == std::string::npos ? "/" : p.substr(0, s);
}

void ensureProgram(const std::string& program) {
  if (!have(program)) (void)pkgInstall({program});  // a failed installation shows in the run
}

}  // namespace

std::vector<std::string> siteUserNames() {
  std::scoped_lock lk(stateMu);
  std::vector<std::string> names;
  for (const auto& u : state.Users) names.push_back(u.Name);
  return names;
}

void fixOwner(const std::string& cleaned) {
  std::string user = siteTreeUser(cleaned, siteUserNames(), false);
  if (user.empty()) return;
  (void)run("chown", {"-R", user + ":" + user, cleaned});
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

Status copyInto(const std::vector<std::string>& sources, const std::string& dest) {
  for (const auto& s : sources) {
    auto src = cleanRequestPath(s);
    if (!src) return std::unexpected(src.error());
    // --remove-destination: an existing entry of that name (a link a site user planted) is
    // replaced, never written through.
    if (auto st = runLine({"cp", {"-a", "--remove-destination", "--", *src, dest + "/"}}); !st)
      return st;
  }
  fixOwner(dest);
  return {};
}

Status changeModes(const std::vector<std::string>& paths, const std::string& mode,
                   const std::string& owner, bool recursive) {
  for (const auto& p : paths) {
    auto path = cleanRequestPath(p);
    if (!path) return std::unexpected(path.error());
    for (const auto& [program, value] : {std::pair{"chmod", mode}, std::pair{"chown", owner}}) {
      if (value.empty()) continue;
      CmdLine c{program, {}};
      if (recursive) c.args.push_back("-R");
      c.args.push_back(value);
      c.args.push_back(*path);
      if (auto st = runLine(c); !st) return st;
    }
  }
  return {};
}

Status extractArchive(const std::string& archive) {
  ArchiveKind kind = archiveKind(archive);
  if (kind == ArchiveKind::Unknown)
    return userErr("Поддерживаются zip, tar, tar.gz, tar.bz2, tar.xz, gz");
  const std::string dir = dirName(archive);
  // Inside a site user's tree the user could have planted links where the archive's members
  // land: unpack with that user's rights, so a link leads nowhere the user cannot write anyway.
  const std::string user = siteTreeUser(dir, siteUserNames(), true);
  if (kind == ArchiveKind::Zip) ensureProgram("unzip");
  CmdLine c = extractCommand(kind, archive, dir, user);
  auto r = run(c.program, c.args);
  // unzip's status 1 means warnings only (such as "../" components it skipped).
  bool warningOnly = kind == ArchiveKind::Zip && r.status == 1 && !r.timedOut;
  if (r.err && !warningOnly) return std::unexpected(*r.err);
  fixOwner(dir);
  return {};
}

Status compressFiles(const CompressPlan& plan) {
  const std::string archive = joinPath(plan.dir, plan.name);
  const std::string user = siteTreeUser(plan.dir, siteUserNames(), true);
  // tar and zip write through a link at the archive's name; as root that could be anywhere.
  if (auto st = statPath(archive, false); st && st->link)
    return userErr("{} уже существует", archive);
  if (plan.zip) ensureProgram("zip");
  if (auto st = runLine(compressCommand(plan, user)); !st) return st;
  fixOwner(archive);
  return {};
}

}  // namespace zv
