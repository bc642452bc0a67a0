// OpenLiteSpeed behind nginx: the panel installs it, takes over its whole configuration (one
// virtual host per site, a listener on 127.0.0.1:8089) and never touches a server it did not
// set up.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>

#include "api/jobs.h"
#include "core/apply.h"
#include "core/files.h"
#include "core/globals.h"
#include "core/locks.h"
#include "core/log.h"
#include "core/names.h"
#include "core/os.h"
#include "core/run.h"
#include "sites/backends.h"
#include "sites/render.h"

namespace zv {

namespace {

// A null job is allowed; the stage is then simply not reported.
void olsProgress(Job* job, const std::string& stage) {
  if (job) job->progress(stage);
}

// A suspended site does not qualify, so it drops out of the global configuration while its record
// keeps the back end.
bool qualifies(const Site& s) {
  return s.Mode == SiteMode::php && s.Backend == WebBackend::openlitespeed && !s.Suspended;
}

// Collects the main list and the .list and .sources entries of the directory. If the directory
// cannot be opened, the error code form yields no entries instead of throwing, and only the main
// list is returned.
std::vector<std::string> aptSourceFiles() {
  std::vector<std::string> files{"/etc/apt/sources.list"};
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(P("/etc/apt/sources.list.d"), ec)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".list") || name.ends_with(".sources"))
      files.push_back("/etc/apt/sources.list.d/" + name);
  }
  std::sort(files.begin(), files.end());
  return files;
}

// "https://host/anything" -> "host".
std::string hostOf(std::string_view url) {
  // Text without a scheme is taken from its start, and text without a slash is taken whole; a port
  // stays part of the result.
  if (auto p = url.find("://"); p != std::string_view::npos) url.remove_prefix(p + 3);
  return std::string(url.substr(0, url.find('/')));
}

}  // namespace

// Ownership is decided by the first line alone. The added line feed demands the whole line, so a
// longer line that merely begins the same way does not count.
bool olsManaged() {
  return readFile(kOLSConfig).starts_with(std::string(kOLSManagedLine) + "\n");
}

// Builds the list as it will be once the change is made: the stored copy of the given site is
// skipped and the passed version is used instead, if it qualifies. A domain named in exclude is
// left out in both places. Sorting by domain keeps the generated text independent of the order in
// the state.
std::vector<Site> olsSites(const Site& site, const std::string& exclude) {
  std::vector<Site> out;
  for (const auto& s : state.Sites)
    if (s.Domain != exclude && s.Domain != site.Domain && qualifies(s)) out.push_back(s);
  if (site.Domain != exclude && qualifies(site)) out.push_back(site);
  std::sort(out.begin(), out.end(),
            [](const Site& a, const Site& b) { return a.Domain < b.Domain; });
  return out;
}

Status olsTest() {
  RunResult r = run(kOLSBin, {"-t"});
  if (r.err) return std::unexpected(wrap("Конфигурация OpenLiteSpeed: {}", *r.err));
  // The output is searched as well, so a run that reports no error but prints an error line still
  // fails. Upper-casing a copy makes "[error]" and "[ERROR]" alike, while the message shows the
  // output unchanged.
  std::string upper = r.out;
  // The cast matters: toupper is undefined for negative char values, which bytes of non-ASCII text
  // can be.
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  if (upper.find("[ERROR]") != std::string::npos || upper.find("[FATAL]") != std::string::npos)
    return userErr("Конфигурация OpenLiteSpeed: {}", r.out);
  return {};
}

bool olsRepoConfigured() {
  // The needle has no scheme, so both http and https entries are found.
  const std::string needle = hostOf(repoSettings().OLSRepo) + "/debian";
  for (const auto& f : aptSourceFiles())
    if (readFile(f).find(needle) != std::string::npos) return true;
  return false;
}

// Moves existing entries for the repository host to https and leaves other hosts alone. The slash
// after the host keeps a longer host name with the same beginning from matching. A failed write
// stops the loop, with the files before it already changed.
Status olsHTTPSRepo() {
  const std::string host = hostOf(repoSettings().OLSRepo);
  const std::string plain = "http://" + host + "/", secure = "https://" + host + "/";
  for (const auto& f : aptSourceFiles()) {
    if (!fileExists(f)) continue;
    std::string text = readFile(f);
    const std::string before = text;
    for (size_t p = 0; (p = text.find(plain, p)) != std::string::npos; p += secure.size())
      text.replace(p, plain.size(), secure);
    // Files without a plain http entry are not rewritten.
    if (text != before)
      if (auto st = writeFile(f, text, 0644); !st) return st;
  }
  return {};
}

// The repository setup scripts the vendor publishes are not run: the panel writes the
// repository itself and puts only the downloaded signing key into its keyring, as it does for
// the PHP repository. A fingerprint in the settings pins that key: one fetched from the same
// place would prove nothing, so it comes from the administrator or not at all.
Status olsRepoSetup(Job* job) {
  if (demoMode) return {};
  const Repos r = repoSettings();
  const std::string want = normFingerprint(r.OLSKeyFingerprint);
  // Only a full fingerprint is accepted as a pin; a short key id is refused here, before anything
  // is downloaded.
  if (!want.empty() && (want.size() != 40 || !std::all_of(want.begin(), want.end(), [](char c) {
                          return std::isxdigit(static_cast<unsigned char>(c));
                        })))
    return userErr(
        "Отпечаток ключа репозитория OpenLiteSpeed (settings.repos.ols_key_fingerprint) должен "
        "состоять из 40 шестнадцатеричных знаков; оставьте его пустым, чтобы принять ключ, "
        "скачанный по HTTPS");
  // A fresh GnuPG home, emptied of leftovers from an earlier run, so the key listing below shows
  // only what this download brought.
  const std::string gnupg = homeDir + "/var/ols-gnupg";
  std::error_code ec;
  std::filesystem::remove_all(gnupg, ec);
  std::filesystem::create_directories(gnupg, ec);
  std::filesystem::permissions(gnupg, std::filesystem::perms::owner_all, ec);
  // Each call resets ec, so this sees only the last one; that is enough, because setting
  // permissions also fails when the directory was not created.
  if (ec) return fail("не удалось создать " + gnupg + ": " + ec.message());
  // Nothing calls this automatically: each return between here and the export has to run it first.
  // It also overwrites ec.
  auto cleanup = [&] { std::filesystem::remove_all(gnupg, ec); };
  const std::string key = gnupg + "/key";
  const std::vector<std::string> gpg{"--batch", "--no-tty", "--homedir", gnupg};
  auto gpgArgs = [&](std::vector<std::string> more) {
    std::vector<std::string> a = gpg;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  // With -f an HTTP error status fails the command, and "=https" rules out plain http, redirects
  // included. The 120 second limit of curl falls within the three minutes given to liveCommand.
  if (auto st = liveCommand(job, std::chrono::minutes(3), "curl",
                            {"-fsSL", "--connect-timeout", "15", "--max-time", "120", "--proto",
                             "=https", "-o", key, r.OLSKey});
      !st) {
    cleanup();
    return userErr("Ключ репозитория OpenLiteSpeed не скачан с {}: {}", r.OLSKey,
                   firstLine(st.error().text));
  }
  // A page that is not a key (an error page served with 200, say) fails the import.
  Status imported = run("gpg", gpgArgs({"--import", key})).toStatus();
  RunResult listed;
  if (imported) listed = run("gpg", gpgArgs({"--with-colons", "--fingerprint"}));
  auto fprs = primaryFingerprints(listed.out);
  if (!imported || listed.err || fprs.empty()) {
    cleanup();
    return userErr("По адресу {} нет ключа OpenPGP; репозиторий OpenLiteSpeed не подключён",
                   r.OLSKey);
  }
  // The download may hold several keys; it is enough that one primary fingerprint equals the pin.
  if (!want.empty() && std::find(fprs.begin(), fprs.end(), want) == fprs.end()) {
    cleanup();
    return userErr(
        "Ключ по адресу {} не совпадает с отпечатком из настроек "
        "(settings.repos.ols_key_fingerprint); репозиторий OpenLiteSpeed не подключён",
        r.OLSKey);
  }
  // With a pin only the checked key is exported: anything else the download carried is never
  // trusted. Without one, every key the download held goes in, as apt would take the file.
  const std::string keyring = rhel() ? "/etc/pki/rpm-gpg/RPM-GPG-KEY-zenivolta-litespeed"
                                     : "/usr/share/keyrings/zenivolta-litespeed.gpg";
  (void)mkdirAll(std::filesystem::path(keyring).parent_path().string(), 0755);
  // --yes lets a repeated run overwrite the keyring from the last one. The options must stand
  // before --export, because the fingerprints follow it as its arguments.
  std::vector<std::string> exp{"--yes", "--output", P(keyring)};
  if (rhel()) exp.push_back("--armor");
  exp.push_back("--export");
  if (want.empty())
    exp.insert(exp.end(), fprs.begin(), fprs.end());
  else
    exp.push_back(want);
  Status exported = run("gpg", gpgArgs(exp)).toStatus();
  // The export result is already held, so the temporary home goes away on success and failure
  // alike.
  cleanup();
  if (!exported) return exported;
  (void)run("chmod", {"0644", P(keyring)});
  // Paths starting with a slash are appended below; trimming avoids a double slash.
  std::string base = r.OLSRepo;
  while (base.ends_with("/")) base.pop_back();
  if (rhel())
    return writeFile("/etc/yum.repos.d/zenivolta-litespeed.repo",
                     "# ZENIVOLTA: репозиторий OpenLiteSpeed. Файл перезаписывается панелью.\n"
                     "[zenivolta-litespeed]\n"
                     "name=LiteSpeed $releasever - $basearch\n"
                     "baseurl=" +
                         base +
                         "/centos/$releasever/$basearch/\n"
                         "enabled=1\ngpgcheck=1\nrepo_gpgcheck=0\n"
                         "gpgkey=file://" +
                         keyring + "\n",
                     0644);
  // signed-by ties the key to this one source, so apt does not accept it for other repositories.
  return writeFile("/etc/apt/sources.list.d/zenivolta-litespeed.list",
                   "# ZENIVOLTA: репозиторий OpenLiteSpeed. Файл перезаписывается панелью.\n"
                   "deb [signed-by=" +
                       keyring + "] " + base + "/debian/ " + osInfo.Codename + " main\n",
                   0644);
}

// Can be run again after a failure: the install block is skipped once the binary exists, and the
// steps after it check or repeat their work. The package lock is held until the function returns.
Status ensureOLSJob(Job* job) {
  olsProgress(job, "Ожидание пакетного менеджера");
  PkgLock pk;
  const bool debian = !rhel();
  // The marker separates a foreign server from an unfinished run of the panel: a binary with
  // neither the managed line nor the marker is refused, while a binary with the marker alone goes
  // on to the takeover below.
  if (fileExists(kOLSBin) && !olsManaged() && !fileExists(kOLSMarker))
    return userErr(
        "Обнаружена отдельная установка OpenLiteSpeed. Её конфигурация не изменена; сначала "
        "перенесите её сайты в панель");
  if (!fileExists(kOLSBin)) {
    if (!osInfo.Systemd && !demoMode) return userErr("Автоустановка OpenLiteSpeed требует systemd");
    // Written before the install, so a run broken off between the package and the configuration is
    // still known as the panel's own.
    if (auto st = writeFile(kOLSMarker, "ZENIVOLTA\n", 0600); !st) return st;
    // Masked until the panel's own configuration is in place: the package must not start the
    // server on its stock configuration, with its admin console open.
    if (auto st = run("systemctl", {"mask", "lsws.service"}).toStatus(); !st) return st;
    olsProgress(job, "Подключение репозитория OpenLiteSpeed");
    // A Debian system that already lists the repository keeps its entry; an RPM system gets the
    // panel's repository file each time this block runs.
    if (!(debian && olsRepoConfigured()))
      if (auto st = olsRepoSetup(job); !st)
        return std::unexpected(wrap("Репозиторий OpenLiteSpeed: {}", st.error()));
    if (debian) {
      // Must come before the update, which reads these source files.
      if (auto st = olsHTTPSRepo(); !st) return st;
      olsProgress(job, "Обновление списка пакетов (HTTPS)");
      Cmd c = pkgCommand(PkgOp::update, {}, true);
      if (auto st = liveCommand(job, std::chrono::minutes(4), c.program, c.args); !st) return st;
    }
    olsProgress(job, "Скачивание и установка OpenLiteSpeed");
    if (auto st = installPackagesJob(job, pk, {"openlitespeed"}); !st)
      return std::unexpected(wrap("Установка OpenLiteSpeed: {}", st.error()));
    if (!demoMode && !fileExists(kOLSBin))
      return userErr("Пакет OpenLiteSpeed не содержит ожидаемый исполняемый файл");
  }
  olsProgress(job, "Проверка и запуск OpenLiteSpeed");
  if (!olsManaged()) {
    const std::string current = readFile(kOLSConfig);
    // The backup is made once; a later takeover does not overwrite the first saved configuration.
    if (!current.empty() && !fileExists(kOLSBackup))
      if (auto st = writeFile(kOLSBackup, current, 0600); !st) return st;
    // Starts with no sites; applyOLS writes the real list later.
    if (auto st = writeFile(kOLSConfig, olsGlobalConfig({}, osInfo.WebUser), 0644); !st) return st;
  }
  // A failed test returns before the unmask, so a server masked above stays masked and cannot
  // start on a bad configuration.
  if (auto st = olsTest(); !st) return st;
  // Stands outside the install block so that a rerun also lifts a mask left by an earlier failure.
  // A masked unit cannot be enabled, hence the order.
  if (osInfo.Systemd)
    if (auto st = run("systemctl", {"unmask", "lsws.service"}).toStatus(); !st) return st;
  return service(ServiceVerb::enable, "lsws");
}

// Brings the site's own file and the global configuration in line with the passed record in one
// plan. For a site that moves to another back end, the file exists but is no longer wanted, so it
// is removed and the site also leaves the global list.
Result<AppliedChange> applyOLS(const Site& site) {
  const std::string perSite = olsSitePath(site.Domain);
  const bool wanted = site.Mode == SiteMode::php && site.Backend == WebBackend::openlitespeed;
  // A site that neither uses this back end nor has a file left from it needs no change, even where
  // the server was never set up.
  if (site.Backend != WebBackend::openlitespeed && !fileExists(perSite)) return AppliedChange{};
  if (!olsManaged()) return userErr("OpenLiteSpeed ещё не настроен панелью");

  ApplyPlan plan;
  if (wanted) {
    // A suspended site still gets its file; only the global list leaves it out.
    auto text = renderOLSSite(site);
    if (!text) return std::unexpected(text.error());
    plan.files.push_back({perSite, *text, 0644});
  } else {
    plan.removes.push_back(perSite);
  }
  // Takes the passed record over the stored one, so the new settings count before the state holds
  // them.
  plan.files.push_back({kOLSConfig, olsGlobalConfig(olsSites(site, ""), osInfo.WebUser), 0644});
  plan.test = olsTest;
  plan.reload = [] { return service(ServiceVerb::restart, "lsws"); };
  return AppliedChange::apply(plan);
}

}  // namespace zv
