// FTP accounts (Pure-FTPd virtual users) and cron jobs.
#pragma once

namespace zv {

// ftp.list, ftp.create, ftp.password, ftp.delete; cron.list, cron.save, cron.delete, cron.run
void registerFTPCron();

}  // namespace zv
