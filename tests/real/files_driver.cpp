// Drives the panel's own file, FTP and cron code against the real programs for
// tests/real/files.sh, outside demo mode and without a server:
//   zv-real-files extract ARCHIVE [SITEUSER]        files.extract (SITEUSER is a site user)
//   zv-real-files compress NAME [SITEUSER] PATH...  files.compress
//   zv-real-files copy DEST SRC...                  files.copy
//   zv-real-files ftp-add DIR NAME OWNER HOME PASS  pure-pw useradd with DIR for /etc/pure-ftpd
//   zv-real-files ftp-passwd DIR NAME PASS          pure-pw passwd likewise
//   zv-real-files crontab USER                      installs a crontab of awkward jobs, prints it
//   zv-real-files run-now USER COMMAND SECONDS      cron.run's command with a short limit
// Exit status 0 on success; the error text on standard error otherwise.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "core/locks.h"
#include "core/run.h"
#include "core/state.h"
#include "files/apply.h"
#include "files/model.h"
#include "ftpcron/apply.h"
#include "ftpcron/render.h"

using namespace zv;

namespace {

int done(const Status& s) {
  if (s) return 0;
  std::cerr << s.error().text << "\n";
  return 1;
}

void siteUser(const std::string& name) {
  std::scoped_lock lk(stateMu);
  state.Users.clear();
  if (!name.empty()) state.Users.push_back(SiteUser{name, "/var/www/" + name, Time::now()});
}

// pure-pw exactly as the panel runs it, with its database files moved into `dir`.
void movePureFiles(const std::string& dir) {
  setRunner([dir](const Cmd& c) {
    Cmd moved = c;
    for (auto& a : moved.args)
      if (a.starts_with("/etc/pure-ftpd/")) a = dir + a.substr(14);
    return execCommand(moved);
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) return 2;
  const std::string cmd = a[0];
  if (cmd == "extract" && a.size() >= 2) {
    siteUser(a.size() > 2 ? a[2] : "");
    return done(extractArchive(a[1]));
  }
  if (cmd == "compress" && a.size() >= 4) {
    siteUser(a[2]);
    auto plan = planCompress({a.begin() + 3, a.end()}, a[1], Time::now());
    if (!plan) return done(std::unexpected(plan.error()));
    return done(compressFiles(*plan));
  }
  if (cmd == "copy" && a.size() >= 3) {
    siteUser("");
    return done(copyInto({a.begin() + 2, a.end()}, a[1]));
  }
  if (cmd == "ftp-add" && a.size() == 6) {
    movePureFiles(a[1]);
    return done(pureUserAdd(a[2], a[3], a[4], a[5]));
  }
  if (cmd == "ftp-passwd" && a.size() == 4) {
    movePureFiles(a[1]);
    return done(purePassword(a[2], a[3]));
  }
  if (cmd == "crontab" && a.size() == 2) {
    std::vector<CronJob> jobs = {
        {.ID = "1",
         .User = a[1],
         .Schedule = "*/5 * * * *",
         .Command = "date +%F_%H > /tmp/x",
         .Comment = "с переводом\nстроки",
         .Enabled = true},
        {.ID = "2",
         .User = a[1],
         .Schedule = "@reboot",
         .Command = "echo '% 100%' | cat",
         .Enabled = true},
        {.ID = "3",
         .User = a[1],
         .Schedule = "0 4 1,15 jan-jun mon-fri",
         .Command = "true",
         .Enabled = false},
    };
    std::cout << renderCrontab(a[1], jobs);
    return done(writeCrontab(a[1], jobs));
  }
  if (cmd == "run-now" && a.size() == 4) {
    CronJob job{.User = a[1], .Command = a[2]};
    auto r = runJobNow(job, std::chrono::seconds(std::stoi(a[3])), 20000);
    std::cout << r.out << "\n";
    return r.timedOut ? 3 : r.ok() ? 0 : 1;
  }
  std::cerr << "usage: see the head of tests/real/files_driver.cpp\n";
  return 2;
}
