// Backups of sites: archives with their databases (backups/apply.h), restore, deletion, the
// daily run with its retention, and the copy of each archive on an FTP server
// (backups/storage.h). What the process calls at start and from the scheduler.
#pragma once

namespace zv {

// Removes what stopped runs left in the backup folder (work directories, downloads, the old
// files of restored sites whose removal was cut short). Only when no backup runs: at start.
void sweepBackupWork();
// The daily run: every site, then the site's retention. Never started in demo mode.
void autoBackups();

void registerBackups();

}  // namespace zv
