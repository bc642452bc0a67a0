/*
 * Turns FTP accounts and cron jobs into calls of system programs and edits of configuration files.
 * Account functions resolve the owner to numeric ids and pass passwords on standard input; the
 * setup function prepares the database, certificate and settings those accounts rely on. The cron
 * functions replace a user's whole crontab or run one job at once. No lock is taken here, so
 * callers must keep crontab writes in order.
 */
#include "ftpcron/apply.h"

#include "core/asuser.h"
#include "core/consume.h"

#include <unistd.h>

#include "certs/tls.h"
#include "core/consume.h"
#include "core/files.h"
#include "core/fsops.h"
#include "core/globals.h"
#include "core/names.h"
#include "core/os.h"
#include "core/run.h"
#include "ftpcron/render.h"

namespace zv {

namespace {

Result<std::string> idOf(const std::string& flag, const std::string& owner) {
  // Demo mode gives a fixed id without asking the system, so the owner need not exist there.
  if (demoMode) return std::string("1001");
  auto r = run("id", {flag, owner});
  if (r.err || r.out.empty()) return userErr("Пользователь {} не найден в системе", owner);
  return r.out;
}

// pure-pw reads the password and then its confirmation: "x" becomes two lines, each "x". A line
// break inside the password would break this pairing.
std::string twice(const std::string& password) {
  return password + "\n" + password + "\n";
}

}  // namespace

Status ensureFTPHome(const std::string& owner, const std::string& home) {
  if (demoMode || fileExists(home)) return {};
  auto r = run("runuser", {"-u", owner, "--", "mkdir", "-p", "-m", "0750", "--", home});
  // The directory is looked for again even when mkdir reports success; the error text then says
  // there is no access.
  if (r.err || !fileExists(home))
    return userErr("Не удалось создать домашнюю папку {}: {}", home,
                   r.err ? firstLine(r.err->text) : "нет доступа");
  return {};
}

Status pureUserAdd(const std::string& name, const std::string& owner, const std::string& home,
                   const std::string& password) {
  auto uid = idOf("-u", owner);
  if (!uid) return std::unexpected(uid.error());
  auto gid = idOf("-g", owner);
  if (!gid) return std::unexpected(gid.error());
  // -m rebuilds the binary database from the text file in the same call, so the account works
  // without a separate mkdb.
  return runTimeout(kDefaultLimit, twice(password), "pure-pw",
                    {"useradd", name, "-f", kPurePasswd, "-F", kPureDB, "-u", *uid, "-g", *gid,
                     "-d", home, "-m"})
      .toStatus();
}

Status purePassword(const std::string& name, const std::string& password) {
  return runTimeout(kDefaultLimit, twice(password), "pure-pw",
                    {"passwd", name, "-f", kPurePasswd, "-F", kPureDB, "-m"})
      .toStatus();
}

void pureUserDel(const std::string& name) {
  (void)run("pure-pw", {"userdel", name, "-f", kPurePasswd, "-F", kPureDB, "-m"});
}

Status setupPureFTPd() {
  if (!have("pure-pw")) return fail("pure-ftpd не установлен");
  const bool rhel = osInfo.Family == OSFamily::rhel;
  // Writing the file back with its own content keeps the accounts in it when setup runs again, and
  // sets mode 0600.
  if (auto st = writeFile(kPurePasswd, readFile(kPurePasswd), 0600); !st) return st;
  (void)run("pure-pw", {"mkdb", kPureDB, "-f", kPurePasswd});

  // A certificate already there stays: setup may run again on a configured server, and FTP
  // clients that accepted the certificate would be asked again.
  const std::string pem =
      rhel ? "/etc/pki/pure-ftpd/pure-ftpd.pem" : "/etc/ssl/private/pure-ftpd.pem";
  if (!fileExists(pem)) {
    // The zeroed buffer and the length one short of its size keep the name terminated even if it
    // is cut off.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    auto pair = selfSigned({host[0] ? host : "localhost"}, 3650);
    if (!pair) return std::unexpected(pair.error());
    if (auto st = writeFile(pem, pair->second + pair->first, 0600); !st) return st;
  }

  // The RHEL family keeps its settings in a single file, which is edited in place; elsewhere each
  // setting is a file named after it that holds just the value.
  if (rhel) {
    const std::string conf = "/etc/pure-ftpd/pure-ftpd.conf";
    if (auto st = writeFile(conf, editPureConf(readFile(conf)), 0644); !st) return st;
  } else {
    for (const auto& [name, value] : pureSettings(false))
      if (auto st = writeFile("/etc/pure-ftpd/conf/" + name, value + "\n", 0644); !st) return st;
    if (auto st = mkdirAll("/etc/pure-ftpd/auth", 0755); !st) return st;
    (void)removeFile("/etc/pure-ftpd/auth/65unix");
    (void)removeFile("/etc/pure-ftpd/auth/70pam");
    // The link target is relative to the auth directory, so it leads to
    // /etc/pure-ftpd/conf/PureDB. With the Unix and PAM links removed above, logins go through the
    // virtual user database.
    if (auto st = symlinkIfMissing("../conf/PureDB", "/etc/pure-ftpd/auth/50puredb"); !st)
      return st;
  }
  // The restart is attempted even if enabling failed, so that a running server reads the new
  // settings; the status returned is that of enabling.
  auto st = service(ServiceVerb::enable, "pure-ftpd");
  if (osInfo.Systemd) (void)run("systemctl", {"restart", "pure-ftpd"});
  return st;
}

RunResult runJobNow(const CronJob& job, std::chrono::milliseconds limit, size_t keep) {
  // A job may print without end for its whole limit: only the tail is ever held, with some
  // slack so that trimming blanks at its ends still leaves `keep` bytes of text.
  TailKeeper tail(keep + 4096);
  Cmd c = asUserCmd(Cmd{.program = "bash", .args = {"-c", job.Command}, .limit = limit}, job.User);
  c.sink = tail.sink();
  RunResult r = runCmd(c);
  r.out = trim(tail.text());
  // Cuts from the front: with keep at 20000 and 23000 bytes left after trimming, the first 3000 go
  // and the end of the output stays.
  if (r.out.size() > keep) r.out.erase(0, r.out.size() - keep);
  return r;
}

Status writeCrontab(const std::string& user, const std::vector<CronJob>& jobs) {
  bool any = false;
  // `jobs` is the list for all users. Disabled jobs count too, so a user with nothing but disabled
  // jobs still gets a rendered crontab instead of a removal.
  for (const auto& j : jobs) any = any || j.User == user;
  if (!any) {
    (void)run("crontab", {"-u", user, "-r"});
    return {};
  }
  return runTimeout(kDefaultLimit, renderCrontab(user, jobs), "crontab", {"-u", user, "-"})
      .toStatus();
}

}  // namespace zv
