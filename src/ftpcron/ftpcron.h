// FTP accounts (Pure-FTPd virtual users) and cron jobs.
#pragma once

namespace zv {

void registerFTP();   // ftp.list, ftp.create, ftp.password, ftp.delete
void registerCron();  // cron.list, cron.save, cron.delete, cron.run

}  // namespace zv
