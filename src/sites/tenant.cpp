/*
 * Prepares site folders and log files under two regimes. Outside the homes it works with its own
 * rights and refuses links; inside a home it goes through runAsUser, so the kernel applies the
 * user's rights. prepareSiteLogs needs its order: the log folder must exist before the PHP log is
 * opened in it, and the link in the home comes last. In demo mode direct file calls stand in for
 * commands and accounts.
 */
#include "sites/tenant.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <mutex>

#include "core/asuser.h"
#include "core/files.h"
#include "core/find.h"
#include "core/globals.h"
#include "core/locks.h"
#include "core/log.h"
#include "core/names.h"
#include "core/notices.h"
#include "core/paths.h"
#include "core/run.h"
#include "sites/apply.h"
#include "sites/model.h"
#include "sites/render.h"

namespace zv {

namespace {

// Made and checked from the root down; every part lies outside the homes, so only root could
// have put a link there, and a link is refused rather than followed all the same.
Status rootOnlyDir(const std::string& path, mode_t mode) {
  if (auto st = mkdirAll(path, mode); !st) return st;
  struct stat st {};
  // lstat looks at the entry itself; stat would follow a link and report the folder behind it.
  if (::lstat(P(path).c_str(), &st) != 0) return std::unexpected(sysErr("lstat", path, errno));
  if (!S_ISDIR(st.st_mode)) return fail(path + " должна быть папкой, а не ссылкой или файлом");
  return {};
}

}  // namespace

Status refuseLinkedPath(const std::string& home, const std::string& path) {
  const std::string full = cleanPath(path), base = cleanPath(home);
  // The added slash keeps /home/anna2 from passing as a path inside /home/anna.
  if (full != base && !full.starts_with(base + "/"))
    return userErr("Папка сайта должна быть внутри {}", home);
  std::string at = base;
  size_t pos = base.size();
  // Goes down one part at a time: for home /home/anna and path /home/anna/data/www it checks
  // /home/anna, then /home/anna/data, then the full path.
  while (true) {
    struct stat st {};
    if (::lstat(P(at).c_str(), &st) != 0) {
      // Nothing can exist below a missing part, so the walk ends here.
      if (errno == ENOENT) return {};
      return std::unexpected(sysErr("lstat", at, errno));
    }
    // Asked before the folder test, which a link would fail as well, so that the message names the
    // link.
    if (S_ISLNK(st.st_mode)) return userErr(kRootLinkMsg, path, at);
    if (!S_ISDIR(st.st_mode)) return userErr("{} — не папка", at);
    if (pos >= full.size()) return {};
    size_t next = full.find('/', pos + 1);
    if (next == std::string::npos) next = full.size();
    at = full.substr(0, next);
    pos = next;
  }
}

// Arguments travel as a list, so a path with blanks or quotes stays one argument.
Status runAsUser(const std::string& user, const std::string& program,
                 const std::vector<std::string>& args, const std::string& input) {
  RunResult r = runCmd(asUserCmd(Cmd{.program = program, .args = args, .input = input}, user));
  return r.toStatus();
}

// With a placeholder, the path reaches the script as $1 and the text as standard input, so neither
// is read as shell code. The page is written only when "ls -A" prints nothing, which leaves
// existing content alone, and umask 022 gives it mode 0644.
Status makeSiteFolder(const std::string& user, const std::string& path,
                      const std::string& placeholder) {
  if (demoMode) {
    // Nothing runs in demo mode and there are no real users: the demo root is the panel's own.
    if (auto st = mkdirAll(path, 0750); !st) return st;
    if (!placeholder.empty() && !fileExists(path + "/index.html"))
      (void)writeFile(path + "/index.html", placeholder, 0644);
    return {};
  }
  if (placeholder.empty()) return runAsUser(user, "mkdir", {"-p", "-m", "0750", "--", path});
  // One shell as the user: the folder is made, looked into and written by the same rights.
  return runAsUser(user, "sh",
                   {"-c",
                    "mkdir -p -m 0750 -- \"$1\" && if [ -z \"$(ls -A -- \"$1\")\" ]; then "
                    "umask 022 && cat >\"$1/index.html\"; fi",
                    "sh", path},
                   placeholder);
}

Status removeSiteFolder(const std::string& user, const std::string& path) {
  if (demoMode) return removeAll(path);
  return runAsUser(user, "rm", {"-rf", "--", path});
}

Status ensureLogDir(const std::string& user) {
  // The name becomes part of a path used with root's rights, so it is checked before anything is
  // made.
  if (!validUserName(user)) return userErr("{}", kUserNameMsg);
  for (const char* d : {"/var/log/zenivolta", kSiteLogRoot})
    if (auto st = rootOnlyDir(d, 0755); !st) return st;
  const std::string dir = siteLogDir(user);
  // EEXIST is also what a link of that name gives; the open below tells the two apart.
  if (::mkdir(P(dir).c_str(), 0750) != 0 && errno != EEXIST)
    return std::unexpected(sysErr("mkdir", dir, errno));
  // Owner and mode are then set through this descriptor, so both changes reach the very folder
  // that was opened.
  int fd = ::open(P(dir).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A link may be reported either way, depending on which of the two flags the kernel tests
    // first.
    if (errno == ELOOP || errno == ENOTDIR)
      return fail(dir + " должна быть папкой, а не ссылкой или файлом");
    return std::unexpected(sysErr("open", dir, errno));
  }
  // Neither the user nor the group may write: a new entry there is root's alone.
  int rc = ::fchown(fd, 0, -1) == 0 && ::fchmod(fd, 0750) == 0 ? 0 : errno;
  ::close(fd);
  // A demo may run without root's rights, so a refused change of owner is no error there.
  if (rc != 0 && !demoMode) return std::unexpected(sysErr("chmod", dir, rc));
  if (demoMode) return {};  // the demo's users exist only in its state
  RunResult r = run("chown", {"-h", "root:" + user, dir});
  return r.toStatus();
}

Status ensurePHPLog(const std::string& user, const std::string& domain) {
  const std::string path = siteLogDir(user) + "/" + domain + ".php.log";
  // O_APPEND leaves an existing log's text in place. O_NONBLOCK keeps the open from hanging on a
  // pipe that has no reader.
  int fd = ::open(P(path).c_str(),
                  O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0640);
  if (fd < 0) {
    if (errno == ELOOP) return fail(path + " — ссылка, а нужен обычный файл");
    return std::unexpected(sysErr("open", path, errno));
  }
  struct stat st {};
  // O_NOFOLLOW rules out links only; a device or a pipe would still open, so the type is read from
  // the descriptor.
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) return fail(path + " — не обычный файл");
  if (demoMode) return {};
  RunResult r = run("chown", {"-h", user + ":" + user, path});
  return r.toStatus();
}

Status linkLogsInHome(const SiteUser& owner) {
  const std::string data = owner.Home + "/data", target = siteLogDir(owner.Name);
  if (demoMode) {
    (void)mkdirAll(data, 0750);
    struct stat st {};
    if (::lstat(P(data + "/logs").c_str(), &st) != 0)
      (void)::symlink(P(target).c_str(), P(data + "/logs").c_str());
    return {};
  }
  // As the user: whatever they made of data/ or data/logs, this touches only what is theirs.
  return runAsUser(owner.Name, "sh",
                   {"-c",
                    "mkdir -p -- \"$1\" && cd -- \"$1\" || exit 1\n"
                    "if [ -L logs ]; then [ \"$(readlink logs)\" = \"$2\" ] && exit 0; rm -f logs\n"
                    "elif [ -e logs ]; then mv --backup=numbered -T logs logs.old || exit 1; fi\n"
                    "ln -s -- \"$2\" logs",
                    "sh", data, target});
}

Status prepareSiteLogs(const Site& site, const SiteUser& owner) {
  if (auto st = ensureLogDir(owner.Name); !st) return st;
  // Only a PHP site with a version chosen has a pool to write this log.
  if (site.Mode == SiteMode::php && !site.PHP.empty())
    if (auto st = ensurePHPLog(owner.Name, site.Domain); !st) return st;
  // Only the user's own view depends on the link: a failure there does not stop the site.
  if (auto st = linkLogsInHome(owner); !st)
    logf("{}: ссылка data/logs не создана: {}", owner.Name, firstLine(st.error().text));
  return {};
}

void moveSiteLogs() {
  std::scoped_lock web(webMu);
  std::scoped_lock lk(stateMu);
  // Failures here are logged and the loop goes on, so one user's broken folder does not hold up
  // the others.
  for (const SiteUser& u : state.Users) {
    if (auto st = ensureLogDir(u.Name); !st) logf("{}", st.error().text);
    if (auto st = linkLogsInHome(u); !st)
      logf("{}: ссылка data/logs не создана: {}", u.Name, firstLine(st.error().text));
  }
  for (const Site& s : state.Sites) {
    const SiteUser* owner = find(state.Users, &SiteUser::Name, s.User);
    if (!owner) continue;
    // Configurations written now name siteLogDir instead, so a site moved once is not found stale
    // again.
    const std::string old = owner->Home + "/data/logs/";
    bool stale = false;
    // The files of all three servers are searched whatever the site's current backend.
    std::vector<std::string> files{vhostPath(s.Domain), apacheSitePath(s.Domain),
                                   olsSitePath(s.Domain)};
    if (!s.PHP.empty()) files.push_back(poolPath(s.PHP, s.Domain));
    for (const std::string& f : files) stale = stale || readFile(f).find(old) != std::string::npos;
    if (!stale) continue;
    const Site site = s;
    Status st = applySite(site, site.Mode == SiteMode::php ? site.PHP : "");
    std::string text = "Сайт " + site.Domain + ": журналы перенесены в " + siteLogDir(site.User);
    if (!st) text = "Сайт " + site.Domain + ": журналы не перенесены: " + st.error().text;
    logf("{}", text);
    // Success is only logged; a failure also raises a notice, keyed by domain.
    if (!st) addNotice(NoticeLevel::error, "sitelogs:" + site.Domain, text);
  }
}

}  // namespace zv
