// The generated mail files on disk and the one change cycle of the mail state.
#pragma once
#include <functional>
#include <map>
#include <string>

#include "core/apply.h"
#include "core/error.h"
#include "core/state.h"

namespace zv {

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

// The mailbox's home and Maildir, owned by the mail user.
Status makeMailHome(const std::string& address);

}  // namespace zv
