/*
 * Fills an empty state with a fixed set of sample records and writes a few matching files.
 * demoSeed holds stateMu from start to end: it builds the records in memory, has the sample files
 * written from the finished site list, then saves the state. The records refer to one another by
 * user name, domain and certificate name, so a changed name must be changed wherever it is used.
 * Failures to write files or to save do not stop it.
 */
#include "demo/demo.h"

#include <mutex>
#include <string>

#include "core/change.h"
#include "core/files.h"
#include "core/locks.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/state.h"
#include "core/timeutil.h"

namespace zv {

namespace {

// Seconds, as addSeconds expects: the certificate's 74 days come to 6393600.
constexpr int64_t kDay = 86400;

// Two requests in the combined format, so the log and traffic pages show real lines.
std::string sampleAccessLog() {
  return "203.0.113.5 - - [05/Oct/2026:14:02:11 +0300] \"GET / HTTP/2.0\" 200 5120 \"-\" "
         "\"Mozilla/5.0\"\n"
         "203.0.113.9 - - [05/Oct/2026:14:02:14 +0300] \"GET /contacts/ HTTP/1.1\" 200 2210 "
         "\"-\" \"curl/8\"\n";
}

// Each site gets a start page, the proxied one included, but only the main domain gets an access
// log.
void writeSampleFiles(const State& s, const std::string& d) {
  // The seed must never stop the panel from starting: file errors are ignored.
  for (const Site& site : s.Sites) {
    (void)mkdirAll(site.Root + "/assets", 0755);
    (void)writeFile(site.Root + "/index.php", "<?php\necho 'Привет';\n", 0644);
  }
  (void)mkdirAll(siteLogDir("example"), 0750);
  (void)writeFile(siteLogDir("example") + "/" + d + ".access.log", sampleAccessLog(), 0644);
}

}  // namespace

void demoSeed() {
  std::scoped_lock lock(stateMu);
  // Only the site list is looked at; the other lists assigned below are replaced whatever they
  // hold.
  if (!state.Sites.empty()) return;

  const std::string d = kDemoDomain;
  // One moment serves all the records, so their ages agree with each other.
  const Time now = Time::now();

  state.Users = {
      SiteUser{"example", "/var/www/example", now},
      SiteUser{"shop", "/var/www/shop", now},
  };

  Cert cert;
  cert.Name = d;
  cert.Type = CertType::le;
  cert.Domains = {d, "www." + d};
  cert.Expires = now.addSeconds(74 * kDay);
  cert.Crt = "/etc/letsencrypt/live/" + d + "/fullchain.pem";
  cert.Created = now;
  state.Certs = {cert};

  Site main;
  main.Domain = d;
  main.Aliases = {"www." + d};
  main.User = "example";
  main.Root = "/var/www/example/data/www/" + d;
  main.PHP = "8.3";
  main.Mode = SiteMode::php;
  // Holds the Name of the certificate above, not a flag.
  main.SSL = d;
  main.RedirectHTTPS = true;
  main.Gzip = true;
  main.TryIndex = true;
  main.StaticExpires = "30d";
  main.MaxBody = 64;
  main.AutoSSL = true;
  main.Created = now;

  Site shop;
  shop.Domain = "shop." + d;
  shop.User = "shop";
  shop.Root = "/var/www/shop/data/www/shop." + d;
  shop.PHP = "8.2";
  shop.Mode = SiteMode::php;
  shop.Gzip = true;
  shop.MaxBody = 128;
  shop.Created = now;

  Site api;
  api.Domain = "api." + d;
  api.User = "example";
  api.Root = "/var/www/example/data/www/api." + d;
  api.Mode = SiteMode::proxy;
  api.ProxyTo = "http://127.0.0.1:3000";
  api.MaxBody = 64;  // 0 would be written as nginx's "no limit"
  api.Created = now;

  state.Sites = {main, shop, api};

  // The empty fifth field is the server: both databases live on the main one.
  state.DBs = {
      DB{"example", "example", "example", d, "", now},
      DB{"shop", "shop", "shop", "shop." + d, "", now},
  };

  state.FTP = {FTPUser{"shop_ftp", "shop", "/var/www/shop/data/www", now}};

  state.Cron = {
      CronJob{"a1", "example", "*/5 * * * *", "/usr/bin/php8.3 " + main.Root + "/cron.php",
              "Задачи сайта", true, "", now},
      CronJob{"a2", "root", "0 3 * * *", "/usr/local/bin/cleanup.sh", "", false, "", now},
  };

  Backup b1;
  b1.ID = "b1";
  b1.Site = d;
  b1.Kind = BackupKind::full;
  // 184 MiB; the second backup below is 512 MiB.
  b1.Size = 192937984;
  b1.Created = now.addHours(-20);
  b1.Auto = true;
  // Copies the first backup, so Kind and Auto carry over and only the four fields set below
  // differ.
  Backup b2 = b1;
  b2.ID = "b2";
  b2.Site = "shop." + d;
  b2.Size = 536870912;
  b2.Created = now.addHours(-44);
  state.Backups = {b1, b2};

  state.Notices = {
      Notice{"n1", now.addHours(-3), NoticeLevel::warn,
             "Сертификат old." + d + " истекает через 10 дней", false, ""},
      Notice{"n2", now.addHours(-26), NoticeLevel::info, "PHP 8.3 установлен", true, ""},
  };

  writeSampleFiles(state, d);
  // Before the server answers anyone: a demo whose sample cannot be written still runs from
  // memory, and says why in the log.
  if (auto st = saveChecked(); !st) logf("save: {}", st.error().text);
  logf("demo: sample data written");
}

}  // namespace zv
