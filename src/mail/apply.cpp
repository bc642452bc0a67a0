// The generated mail files on disk: written whole, tested by Postfix, Dovecot and OpenDKIM
// themselves, reloaded, and restored byte for byte when anything fails.
#include <sys/stat.h>

#include "certs/certs.h"
#include "core/apply.h"
#include "core/change.h"
#include "core/files.h"
#include "core/globals.h"
#include "core/locks.h"
#include "core/os.h"
#include "core/run.h"
#include "mail/apply.h"
#include "mail/model.h"
#include "mail/render.h"

namespace zv {

namespace {

constexpr const char* kMailServices[] = {"opendkim", "dovecot", "postfix"};

Result<MailCertPaths> certPaths(const MailState& m) {
  if (m.Certificate.empty()) return MailCertPaths{kMailSelfCrt, kMailSelfKey};
  const Cert* c = findCert(m.Certificate);
  if (!c) return userErr("Сертификат почты не найден");
  if (auto p = validatedPair(c->Crt, c->Key, m.Hostname); !p) return std::unexpected(p.error());
  // The paths stand as plain values in main.cf and after Dovecot's "<".
  if (!safeMailPath(c->Crt) || !safeMailPath(c->Key))
    return userErr("Недопустимый путь сертификата почты");
  return MailCertPaths{c->Crt, c->Key};
}

Status testMail() {
  constexpr auto limit = std::chrono::seconds(30);
  if (auto st = runTimeout(limit, "", "doveconf", {"-n"}).toStatus(); !st) return st;
  if (auto st = runTimeout(limit, "", "postfix", {"check"}).toStatus(); !st) return st;
  return runTimeout(limit, "", "opendkim", {"-n", "-x", kOpenDKIMConf}).toStatus();
}

Status reloadMail() {
  for (const char* s : kMailServices)
    if (auto st = service(ServiceVerb::reload, s); !st) return st;
  return {};
}

// Every service reloaded even when one fails; the first error.
Status reloadAll() {
  Status first;
  for (const char* s : kMailServices)
    if (auto st = service(ServiceVerb::reload, s); !st && first) first = st;
  return first;
}

}  // namespace

Result<std::map<std::string, std::string>> mailConfigFiles(const MailState& m) {
  if (auto st = checkMailState(m); !st) return std::unexpected(st.error());
  auto cert = certPaths(m);
  if (!cert) return std::unexpected(cert.error());
  std::string master = readFile(kPostfixMaster);
  if (master.empty() && demoMode) master = kDemoMasterCf;
  return renderMailFiles(m, *cert, master);
}

Result<AppliedChange> applyMail(const MailState& m) {
  auto files = mailConfigFiles(m);
  if (!files) return std::unexpected(files.error());
  // Before the first setup the services are not running the panel's configuration yet.
  const bool ready = state.Mail.Ready;

  ApplyPlan plan;
  for (const auto& [path, text] : *files) {
    // The users file carries the password hashes: Dovecot's group reads it, nobody else.
    if (path == kDovecotUsers)
      plan.files.push_back({path, text, 0640, "root:dovecot"});
    else
      plan.files.push_back({path, text, 0644, ""});
  }
  plan.test = testMail;
  if (ready) plan.reload = reloadMail;
  // On a failure applyFiles has put the files back and, after a failed reload, reloaded again.
  // Taking the change back later reloads every service even when one refuses: the others must
  // not stay on files that are gone.
  std::function<Status()> undoReload;
  if (ready) undoReload = reloadAll;
  return AppliedChange::apply(plan, std::move(undoReload));
}

Status commitMail(MailState next, const AppliedChange& applied) {
  StateChange change;
  state.Mail = std::move(next);
  return change.commit([&] { return applied.undo(); });
}

Status changeMail(const std::function<Status(MailState&)>& mutate) {
  std::scoped_lock lk(stateMu);
  if (!state.Mail.Ready) return userErr("Сначала настройте почтовый сервер");
  MailState next = cloneMail(state.Mail);
  if (auto st = mutate(next); !st) return st;
  auto applied = applyMail(next);
  if (!applied) return std::unexpected(applied.error());
  return commitMail(std::move(next), *applied);
}

Status makeMailHome(const std::string& address) {
  const std::string domainDir = std::string(kMailStore) + "/" + mailDomainOf(address);
  const std::string home = mailHome(address);
  const std::vector<std::string> dirs = {domainDir,
                                         home,
                                         home + "/Maildir",
                                         home + "/Maildir/cur",
                                         home + "/Maildir/new",
                                         home + "/Maildir/tmp"};
  for (const auto& d : {dirs[3], dirs[4], dirs[5]})
    if (auto st = mkdirAll(d, 0700); !st) return st;
  // The store belongs to the mail user, and root chowns inside it: a link planted there would
  // hand some other file to that user.
  for (const auto& d : dirs) {
    struct stat st {};
    if (lstat(P(d).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return fail("Каталог почты " + d + " подменён ссылкой или файлом");
  }
  std::vector<std::string> args = {"-h", std::string(kMailUser) + ":" + kMailUser};
  args.insert(args.end(), dirs.begin(), dirs.end());
  return run("chown", args).toStatus();
}

}  // namespace zv
