// The mail server's setup job: install, create the store and the certificate, apply, start, and
// undo what it changed when a step fails.
#include <filesystem>
#include <mutex>

#include "api/jobs.h"
#include "certs/tls.h"
#include "core/apply.h"
#include "core/files.h"
#include "core/globals.h"
#include "core/locks.h"
#include "core/names.h"
#include "core/os.h"
#include "core/run.h"
#include "mail/apply.h"
#include "mail/model.h"
#include "mail/setup.h"

namespace zv {

namespace {

// Marks the mail software on this machine as installed by the panel. When it exists, setupMail
// skips its search for foreign mail programs, so a setup that failed after installing packages can
// be run again.
constexpr const char* kMailMarker = "/etc/zenivolta/mail-owned";
const std::vector<std::string> kMailPackages = {"postfix",       "dovecot-core", "dovecot-imapd",
                                                "dovecot-lmtpd", "opendkim",     "opendkim-tools"};

// Asks id for one number about the mail user. The whole output must be the number: stoll alone
// would accept "998x" as 998, but used is then 3 against a size of 4, and the throw leads to the
// same error as text with no digits.
Result<int64_t> numericId(const char* flag) {
  auto r = run("id", {flag, kMailUser});
  if (!r.ok()) return std::unexpected(*r.err);
  try {
    size_t used = 0;
    int64_t v = std::stoll(r.out, &used);
    if (used != r.out.size()) throw std::invalid_argument("id");
    return v;
  } catch (const std::exception&) {
    return fail("id " + std::string(flag) + " " + kMailUser + ": не число: " + firstLine(r.out));
  }
}

void progress(Job* job, const std::string& stage) {
  if (job) job->progress(stage);
}

// What a failed setup undoes, in the order it must be undone. Disarmed once the state is saved.
struct SetupUndo {
  bool wasReady = false;
  bool servicesMasked = false;             // a first setup masked the three services
  AppliedChange selfPair;                  // the self-signed pair before this run replaced it
  std::unique_lock<std::mutex> stateLock;  // held from the state copy to the end

  // The certificate pair is put back while the state lock is still held, so no other holder of it
  // can change mail in between. Results are ignored so that one failed step does not stop the
  // others.
  void run() {
    (void)selfPair.undo();
    // A failure can come before the lock was taken, and unlocking a lock that is not owned throws.
    if (stateLock.owns_lock()) stateLock.unlock();
    if (servicesMasked)
      for (const char* s : {"postfix", "dovecot", "opendkim"}) {
        (void)zv::run("systemctl", {"stop", s});
        (void)zv::run("systemctl", {"mask", s});
      }
  }
};

// A missing, failing or inactive ufw counts as success with nothing to open. Otherwise the first
// rule that fails ends the loop, and the rules already added stay.
Status openPorts() {
  if (!have("ufw")) return {};
  auto st = run("ufw", {"status"});
  if (!st.ok() || st.out.find("Status: active") == std::string::npos) return {};
  for (const char* port : {"25/tcp", "587/tcp", "993/tcp"})
    if (auto s = run("ufw", {"allow", port}).toStatus(); !s) return s;
  return {};
}

// Steps after the package lock; any error is undone by the caller through `undo`.
Status setupLocked(const std::string& host, const std::string& certName, Job* job,
                   const PkgLock& pkg, SetupUndo& undo) {
  // Only now is the software known to be the panel's: a refused host must not claim it.
  if (!demoMode && !osInfo.Systemd) return userErr("Установка почты требует systemd");
  // Written before the packages are installed, so that a failure during or after the installation
  // still leaves a retry possible.
  if (auto st = writeFile(kMailMarker, "ZENIVOLTA\n", 0600); !st) return st;
  {
    // Held just for this read; the package installation below runs without the state lock.
    std::scoped_lock lk(stateMu);
    undo.wasReady = state.Mail.Ready;
  }
  if (!undo.wasReady) {
    // Masked, the packages' own scripts cannot start them on the distribution's configuration.
    undo.servicesMasked = true;
    // The flag above is raised before the first mask, so if the second of the three fails, the
    // undo still covers the one already masked.
    for (const char* s : {"postfix", "dovecot", "opendkim"})
      if (auto st = run("systemctl", {"mask", s}).toStatus(); !st) return st;
  }

  progress(job, "Установка Postfix, Dovecot и OpenDKIM");
  if (auto st = installPackagesJob(job, pkg, kMailPackages); !st) return st;
  std::string version = "2.4.0";
  if (!demoMode) {
    auto r = run("dovecot", {"--version"});
    if (!r.ok()) return std::unexpected(*r.err);
    version = r.out;
  }
  // The trailing dot is part of the test: "2.4.1" passes, while "2.40.1" does not. In demo mode
  // the preset 2.4.0 selects the 2.4 syntax.
  if (!version.starts_with("2.3.") && !version.starts_with("2.4."))
    return userErr("Не поддерживается Dovecot {}", version);

  progress(job, "Создание хранилища почты и TLS");
  // On a repeated setup the user already exists and useradd would fail, so id is asked first. Demo
  // mode skips the question and goes straight to the command.
  if (demoMode || !run("id", {kMailUser}).ok()) {
    auto r = run("useradd", {"--system", "--user-group", "--home-dir", kMailStore, "--shell",
                             "/usr/sbin/nologin", kMailUser});
    if (auto st = r.toStatus(); !st) return st;
  }
  int64_t uid = 5000, gid = 5000;
  if (!demoMode) {
    auto u = numericId("-u");
    if (!u) return std::unexpected(u.error());
    auto g = numericId("-g");
    if (!g) return std::unexpected(g.error());
    uid = *u, gid = *g;
  }
  if (uid < 1 || gid < 1) return userErr("Почта не может работать от root");
  if (auto st = mkdirAll(kMailStore, 0750); !st) return st;
  if (auto st = run("chown", {std::string(kMailUser) + ":" + kMailUser, kMailStore}).toStatus();
      !st)
    return st;
  // The error_code form reports through ec instead of throwing; an exception would bypass the undo
  // that setupMail runs on a returned error.
  std::error_code ec;
  std::filesystem::permissions(P("/var/vmail"), std::filesystem::perms(0755), ec);
  if (ec) return fail("chmod /var/vmail: " + ec.message());

  // Kept in undo and not in a local, so the lock outlives this function and still covers the
  // restoring of the certificate pair. Holding it from the copy to commitMail means no change made
  // under the lock is lost in between.
  undo.stateLock = std::unique_lock(stateMu);
  MailState next = cloneMail(state.Mail);
  next.Hostname = host;
  next.Certificate = certName;
  next.Dovecot24 = version.starts_with("2.4.");
  next.UID = uid;
  next.GID = gid;

  if (certName.empty()) {
    std::function<Status()> reload;
    // The reload belongs to the undo of the pair: services that were already running must load the
    // restored certificate. On a first setup they are masked, so there is nothing to reload.
    if (undo.wasReady)
      reload = []() -> Status {
        Status first = service(ServiceVerb::reload, "postfix");
        // Dovecot is reloaded even when Postfix failed, and the first error is the one returned.
        if (auto st = service(ServiceVerb::reload, "dovecot"); !st && first) first = st;
        return first;
      };
    // The old pair must be captured before the new one is written, and is handed to undo at once
    // so that any later failure restores it.
    auto before = AppliedChange::keep({kMailSelfCrt, kMailSelfKey}, std::move(reload));
    if (!before) return std::unexpected(before.error());
    undo.selfPair = std::move(*before);
    auto pem = selfSigned({host}, 365);
    if (!pem) return std::unexpected(pem.error());
    if (auto st = writeFile(kMailSelfCrt, pem->first, 0644); !st) return st;
    if (auto st = writeFile(kMailSelfKey, pem->second, 0600); !st) return st;
  }

  progress(job, "Проверка SMTP/IMAP-конфигураций");
  auto applied = applyMail(next);
  if (!applied) return std::unexpected(applied.error());
  // The services are unmasked only now that their new configuration is in place, and Postfix comes
  // last because it relies on the sockets of the other two.
  for (const char* s : {"opendkim", "dovecot", "postfix"}) {
    Status st = run("systemctl", {"unmask", s}).toStatus();
    if (st) st = service(ServiceVerb::enable, s);
    // The applied files are undone here because SetupUndo does not know about them; it handles the
    // certificate pair and the services afterwards.
    if (!st) {
      (void)applied->undo();
      return st;
    }
  }
  next.Ready = true;
  return commitMail(std::move(next), *applied);
}

}  // namespace

Status setupMail(const std::string& host, const std::string& certName, Job* job) {
  if (osInfo.Family != OSFamily::debian)
    return userErr("Автоустановка почты в этой версии доступна на Debian/Ubuntu");
  progress(job, "Проверка существующих почтовых служб");
  // Without the marker, any of these programs means mail was set up by someone else, and the setup
  // refuses before changing anything.
  if (!fileExists(kMailMarker) && !demoMode)
    for (const char* program : {"postconf", "dovecot", "exim4", "opendkim"})
      if (have(program))
        return userErr(
            "Уже установлена почтовая служба {}. Автоматический перенос существующей почты не "
            "выполняется",
            program);

  // Locals are destroyed in reverse order, so the state lock inside undo is released before pkg
  // goes.
  PkgLock pkg;
  SetupUndo undo;
  if (auto st = setupLocked(host, certName, job, pkg, undo); !st) {
    undo.run();
    return st;
  }
  // Set up: from here a failure no longer undoes anything.
  progress(job, "Открытие почтовых портов в активном UFW");
  return openPorts();
}

}  // namespace zv
