// Text the FTP and cron code writes: a user's crontab and Pure-FTPd's settings.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "core/state.h"

namespace zv {

// The whole crontab of `user` from the jobs of that user, in list order. Cron turns a bare
// "%" in a command into a line break, so every "%" is written as "\%": the job runs exactly
// the command "run now" runs.
std::string renderCrontab(const std::string& user, const std::vector<CronJob>& jobs);

// (setting, value) in the order Pure-FTPd's settings are applied; `rhel` adds the two
// settings only that family's configuration file takes.
std::vector<std::pair<std::string, std::string>> pureSettings(bool rhel);
// The RHEL configuration file with every setting switched on at its first (possibly
// commented-out) line and the missing ones appended; trailing line feeds removed.
std::string editPureConf(const std::string& current);

}  // namespace zv
