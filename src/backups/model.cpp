#include "backups/model.h"

#include <fmt/core.h>
#include <algorithm>

#include "core/json.h"
#include "core/names.h"

namespace zv {

namespace {

bool idChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

std::string_view stripSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (auto line : splitLines(text)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

bool hasDotDot(std::string_view name) {
  while (!name.empty()) {
    auto slash = name.find('/');
    if (name.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return false;
}

std::string quoteNetrc(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool blankOrBreak(std::string_view s) {
  // A NUL would cut the .netrc line short where curl reads it.
  return s.find_first_of(std::string_view(" \t\r\n\0", 5)) != std::string_view::npos;
}

bool hostName(std::string_view h) {
  if (h.empty() || h.size() > 253 || h.front() == '-') return false;
  if (h.find(':') != std::string_view::npos)  // an IPv6 address
    return std::all_of(h.begin(), h.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
             c == ':' || c == '.';
    });
  return std::all_of(h.begin(), h.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
}

}  // namespace

std::string backupID(const LocalTm& t, std::string_view token) {
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}-{}", t.year, t.month, t.day, t.hour, t.minute,
                     t.second, token);
}

std::string backupFile(std::string_view domain, std::string_view id) {
  return fmt::format("{}/{}_{}.tar.gz", kBackupDir, domain, id);
}

bool plausibleBackupID(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), idChar);
}

Result<BackupKind> parseBackupKind(std::string_view kind) {
  if (kind.empty()) return BackupKind::full;
  if (auto k = enumFrom<BackupKind>(kind)) return *k;
  return userErr("Неизвестный вид копии");
}
bool kindHasFiles(BackupKind kind) {
  return kind != BackupKind::db;
}
bool kindHasDumps(BackupKind kind) {
  return kind != BackupKind::files;
}

std::string metaJSON(const Time& created, const std::string& customNginx,
                     const std::vector<SiteDB>& dbs, BackupKind kind, const Site& site) {
  json::object servers;
  json::array names;
  for (const auto& d : dbs) {
    servers[d.Name] = d.Server;
    names.emplace_back(d.Name);
  }
  json::object meta;
  meta["created"] = toJSON(created);
  meta["custom_nginx"] = customNginx;
  meta["db_servers"] = std::move(servers);
  meta["dbs"] = names.empty() ? json::value(nullptr) : json::value(std::move(names));
  meta["kind"] = toJSON(kind);
  meta["site"] = toJSON(site);
  return encodeFile(meta);
}

std::vector<std::string> backupScriptArgs(const std::string& archive, const std::string& work,
                                          const std::string& root, const std::string& user,
                                          const std::string& compressor) {
  // With one 512-byte block a record, root's tar ends with exactly the two zero blocks that
  // mark the end of an archive; cut off, the user's stream follows as if one tar wrote both.
  // The S flag keeps link targets as they are: without it "./a" would become "files/a".
  static const char* kMake =
      "set -o pipefail\n"
      "umask 077\n"
      "cd /\n"
      "{\n"
      "  tar -b1 -cf - -C \"$2\" meta.json db | head -c -1024 || exit 90\n"
      "  if [ -n \"$4\" ]; then\n"
      "    runuser -u \"$4\" -- tar -cf - -C \"$3\" --transform 's,^\\.,files,S' .\n"
      "  else\n"
      "    head -c 1024 /dev/zero\n"
      "  fi\n"
      "} | { \"$5\" -c || exit 91; } >\"$1\"\n";
  return {"-c", kMake, "zeni-backup", archive, work, root, user, compressor};
}

std::vector<std::string> tarListArgs(const std::string& archive, bool pigz) {
  // Names exactly as stored: without -P tar quietly strips "../" and "/" from what it lists,
  // and the check would judge a name other than the one in the archive.
  if (pigz) return {"--use-compress-program=pigz", "-tPf", archive};
  return {"-tzPf", archive};
}

std::vector<std::string> tarExtractArgs(const std::string& archive, const std::string& into,
                                        const std::string& listing, bool pigz) {
  // Members never get the owners stored in the archive: restore gives the root to the site's
  // user afterwards, and a copy fetched back from FTP is not trusted with root's files. The
  // listing (names as stored, even those tar strips or refuses) is written while extracting,
  // so the archive is read once.
  std::vector<std::string> a;
  if (pigz)
    a = {"--use-compress-program=pigz", "-xv"};
  else
    a = {"-xzv"};
  a.insert(a.end(), {"--index-file=" + listing, "-f", archive, "-C", into, "--no-same-owner"});
  return a;
}

bool tarSucceeded(int status, std::string_view output) {
  if (status == 0) return true;
  return status == 1 && output.find("file changed as we read it") != std::string_view::npos;
}

bool validDBName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::optional<std::string> dumpName(std::string_view entry) {
  if (entry.ends_with(".sql")) entry.remove_suffix(4);
  if (!validDBName(entry)) return std::nullopt;
  return std::string(entry);
}

void RestoreListingCheck::member(std::string_view name, bool cut) {
  if (err_) return;
  bool ok = !cut && !name.starts_with('/') && !hasDotDot(name);
  if (ok) {
    if (name == "meta.json") {
      meta_ = true;
    } else if (name == "db/" || name == "db") {
    } else if (name.starts_with("db/")) {
      ok = name.find('/', 3) == std::string_view::npos;
    } else {
      ok = name == "files" || name.starts_with("files/");
    }
  }
  if (!ok) err_ = userErr("Архив копии повреждён или чужой: {}{}", name, cut ? "…" : "").error();
}

Status RestoreListingCheck::finish() const {
  if (err_) return std::unexpected(*err_);
  if (!meta_) return userErr("Архив копии повреждён или чужой: нет meta.json");
  return {};
}

Status checkRestoreListing(std::string_view listing) {
  RestoreListingCheck check;
  for (std::string_view name : lines(listing)) check.member(name);
  return check.finish();
}

MadeListingCheck::MadeListingCheck(BackupKind kind, const std::vector<SiteDB>& dbs) {
  need_.emplace_back("meta.json", false);
  need_.emplace_back("db/", false);
  if (kindHasDumps(kind))
    for (const auto& d : dbs) need_.emplace_back("db/" + d.Name + ".sql", false);
  if (kindHasFiles(kind)) need_.emplace_back("files/", false);
}

void MadeListingCheck::member(std::string_view name) {
  for (auto& [n, seen] : need_)
    if (!seen && n == name) seen = true;
}

Status MadeListingCheck::finish() const {
  for (const auto& [n, seen] : need_)
    if (!seen) return userErr("в архиве нет {}", n);
  return {};
}

Status checkMadeListing(std::string_view listing, BackupKind kind, const std::vector<SiteDB>& dbs) {
  MadeListingCheck check(kind, dbs);
  for (std::string_view name : lines(listing)) check.member(name);
  return check.finish();
}

bool dumpComplete(std::string_view tail) {
  return tail.find("-- Dump completed") != std::string_view::npos;
}

std::vector<std::string> retentionVictims(const std::vector<Backup>& all, std::string_view site,
                                          int64_t keep) {
  std::vector<const Backup*> autos;
  for (const auto& b : all)
    if (b.Auto && b.Site == site) autos.push_back(&b);
  std::stable_sort(autos.begin(), autos.end(),
                   [](const Backup* a, const Backup* b) { return a->Created > b->Created; });
  std::vector<std::string> out;
  int64_t good = 0;
  for (const Backup* b : autos) {
    bool failed = !b->CheckErr.empty();
    if (good >= keep)
      out.push_back(b->ID);
    else if (!failed)
      good++;
  }
  return out;
}

std::string ftpDirPath(std::string_view dir) {
  std::string_view d = stripSlashes(dir);
  return d.empty() ? "/" : "/" + std::string(d) + "/";
}

std::string ftpHostPort(const BackupFTP& f) {
  int64_t port = f.Port == 0 ? 21 : f.Port;
  if (f.Host.find(':') != std::string::npos) return fmt::format("[{}]:{}", f.Host, port);
  return fmt::format("{}:{}", f.Host, port);
}

std::string escapeURLPath(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string ftpBaseURL(const BackupFTP& f) {
  return "ftp://" + ftpHostPort(f) + escapeURLPath(ftpDirPath(f.Dir));
}

std::string remotePath(std::string_view dir, std::string_view fileName) {
  std::string_view d = stripSlashes(dir);
  if (d.empty()) return "/" + std::string(fileName);
  return "/" + std::string(d) + "/" + std::string(fileName);
}

std::string netrcLine(const BackupFTP& f) {
  return "machine " + f.Host + " login " + quoteNetrc(f.User) + " password " + quoteNetrc(f.Pass) +
         "\n";
}

std::vector<std::string> curlCommonArgs(const std::string& netrcPath, bool tls) {
  std::vector<std::string> a = {"-sS", "--fail",    "--netrc-file", netrcPath, "--connect-timeout",
                                "20",  "--ftp-pasv"};
  // Explicit TLS is required, and curl checks the server's certificate against the system's
  // authorities and the host name unless told otherwise; nothing here tells it otherwise.
  // TLS 1.2 at most: Debian 12's curl ends a TLS 1.3 data connection of an upload without
  // its closing alert, and servers such as vsftpd then drop the upload ("426 Failure reading
  // network stream", curl exit 18) at random.
  if (tls) a.insert(a.end(), {"--ssl-reqd", "--tls-max", "1.2"});
  return a;
}

std::vector<std::string> curlOpArgs(FTPOp op, const BackupFTP& f, const std::string& localPath,
                                    const std::string& remote) {
  switch (op) {
    case FTPOp::Upload: {
      std::string_view name = stripSlashes(localPath);
      name = name.substr(name.find_last_of('/') + 1);
      return {"--ftp-create-dirs", "-T", localPath, ftpBaseURL(f) + escapeURLPath(name)};
    }
    case FTPOp::Download:
      return {"-o", localPath, "ftp://" + ftpHostPort(f) + escapeURLPath(remote)};
    case FTPOp::Delete:
      // Relative to the login directory, as the upload's URL path is: an absolute name fails
      // on servers that do not lock the account into its home.
      return {"-Q", "DELE " + std::string(stripSlashes(remote)), "ftp://" + ftpHostPort(f) + "/",
              "-o", "/dev/null"};
    case FTPOp::Test:
      return {"--ftp-create-dirs", "-l", ftpBaseURL(f)};
  }
  return {};
}

std::string maskPassword(std::string_view pass) {
  std::string out;
  for (size_t i = 0; i < pass.size(); i++) out += "•";
  return out;
}

BackupFTP ftpSettingsShown(BackupFTP stored) {
  if (stored.Host.empty() && stored.User.empty()) stored.TLS = true;
  return stored;
}

Result<FTPStorage> normalizeFTPForm(FTPForm in, const std::string& storedPass) {
  const auto target = enumFrom<BackupTarget>(in.Target);
  if (!target || *target == BackupTarget::unset) return userErr("Неверное место хранения");
  bool masked = true;
  for (size_t i = 0; i < in.FTP.Pass.size(); i += 3)
    if (in.FTP.Pass.compare(i, 3, "•") != 0) masked = false;
  if (in.FTP.Pass.empty() || masked) in.FTP.Pass = storedPass;
  std::string_view h = in.FTP.Host;
  if (h.starts_with("ftp://")) h.remove_prefix(6);
  if (h.starts_with("ftps://")) h.remove_prefix(7);
  while (!h.empty() && (h.front() == ' ' || h.front() == '\t')) h.remove_prefix(1);
  while (!h.empty() &&
         (h.back() == ' ' || h.back() == '\t' || h.back() == '\r' || h.back() == '\n'))
    h.remove_suffix(1);
  in.FTP.Host = std::string(h);
  if (*target != BackupTarget::local) {
    const BackupFTP& f = in.FTP;
    if (blankOrBreak(f.Host) || blankOrBreak(f.User) || blankOrBreak(f.Pass) || blankOrBreak(f.Dir))
      return userErr("Пробелы и переводы строк в параметрах FTP не допускаются");
  }
  // The host and the directory end up in a URL: a "/", "@" or "?" in the host would point
  // curl somewhere else.
  if (in.FTP.Host.size() > 2 && in.FTP.Host.front() == '[' && in.FTP.Host.back() == ']')
    in.FTP.Host = in.FTP.Host.substr(1, in.FTP.Host.size() - 2);
  if (!in.FTP.Host.empty() && !hostName(in.FTP.Host) && *target != BackupTarget::local)
    return userErr("Неверный адрес FTP-сервера: {}", in.FTP.Host);
  if (in.FTP.Port < 0 || in.FTP.Port > 65535) return userErr("Порт FTP — от 1 до 65535");
  return FTPStorage{*target, std::move(in.FTP)};
}

}  // namespace zv
