// The mail server: Postfix, Dovecot and OpenDKIM configured whole from State.Mail, its setup job
// and the mail.* actions.
#pragma once
#include <functional>
#include <map>
#include <string>

#include "core/apply.h"
#include "core/error.h"
#include "core/run.h"
#include "core/state.h"

namespace zv {

struct Job;

// The eleven generated files of a mail state (system path -> text). Reads the certificate
// records and master.cf; caller holds stateMu.
Result<std::map<std::string, std::string>> mailConfigFiles(const MailState& m);

// Writes, tests and (when the stored state is ready) reloads; on failure everything is already
// rolled back. Its undo puts every generated file back and, when the stored state is ready,
// reloads the services. Caller holds stateMu (for the undo too).
Result<AppliedChange> applyMail(const MailState& m);
// Puts `next` in place of the stored mail state and saves it; when saving fails the old state
// and, through `applied`, the old files come back. Caller holds stateMu.
Status commitMail(MailState next, const AppliedChange& applied);
// The change cycle of every mail action: copy, mutate, apply, save; takes stateMu.
Status changeMail(const std::function<Status(MailState&)>& mutate);

// The domain's DKIM key, made when missing; the Base64 SubjectPublicKeyInfo.
Result<std::string> createDKIM(const std::string& domain);
// The mailbox's home and Maildir, owned by the mail user.
Status makeMailHome(const std::string& address);

// The setup job's body; `job` may be null.
Status setupMail(const std::string& hostname, const std::string& certificate, Job* job);

void registerMail();

}  // namespace zv
