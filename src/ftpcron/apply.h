// Pure-FTPd's user database through pure-pw, its one-time configuration, and crontabs.
#pragma once
#include <string>
#include <vector>

#include "core/error.h"
#include "core/run.h"
#include "core/state.h"

namespace zv {

inline constexpr const char* kPurePasswd = "/etc/pure-ftpd/pureftpd.passwd";
inline constexpr const char* kPureDB = "/etc/pure-ftpd/pureftpd.pdb";

// Creates the account's home when it is missing, as the site user (mode 0750), so a link the
// user planted on the way cannot make root create or hand over a directory elsewhere.
Status ensureFTPHome(const std::string& owner, const std::string& home);
// pure-pw with the password twice on standard input, never on the command line.
Status pureUserAdd(const std::string& name, const std::string& owner, const std::string& home,
                   const std::string& password);
Status purePassword(const std::string& name, const std::string& password);
void pureUserDel(const std::string& name);  // result ignored
// Pure-FTPd set up for the panel's virtual users (called once by the server setup).
Status setupPureFTPd();

// Runs a job's command now as its user ("runuser -u USER -- bash -c COMMAND"); at the limit
// the runner kills the whole process group, so nothing the command started stays behind.
// `out` holds the last `keep` bytes of the output (trimmed), however much the job printed.
RunResult runJobNow(const CronJob& job, std::chrono::milliseconds limit, size_t keep);

// Installs `user`'s crontab rendered from `jobs` ("crontab -u user -"), or removes it when
// the user has no job left (that result ignored).
Status writeCrontab(const std::string& user, const std::vector<CronJob>& jobs);

}  // namespace zv
