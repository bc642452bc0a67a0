// The pure rules of backups: names, the archive's description, the tar and curl command lines,
// how tar's exit is judged, what an archive must hold, and which automatic copies retention
// removes. Nothing here touches a file or runs a command.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/state.h"
#include "core/timeutil.h"

namespace zv {

inline constexpr const char* kBackupDir = "/var/backups/zenivolta";

// "20261214-031500-ab12": local time of creation and 2 random bytes in hex.
std::string backupID(const LocalTm& t, std::string_view token);
// "/var/backups/zenivolta/<domain>_<id>.tar.gz"
std::string backupFile(std::string_view domain, std::string_view id);
// Ids the panel makes, and the sample ones of demo mode ("b1"): letters, digits and "-" only.
bool plausibleBackupID(std::string_view id);

// The kind a request names; empty means "full", and any text outside the set is refused.
Result<BackupKind> parseBackupKind(std::string_view kind);
bool kindHasFiles(BackupKind kind);  // everything but "db"
bool kindHasDumps(BackupKind kind);  // everything but "files"

struct SiteDB {
  std::string Name;
  std::string Server;  // "" = the main server
};

// "meta.json": keys in alphabetical order, one blank per level.
std::string metaJSON(const Time& created, const std::string& customNginx,
                     const std::vector<SiteDB>& dbs, BackupKind kind, const Site& site);

// The fixed script that writes an archive: root's tar stores the work directory (meta.json,
// db) without its end-of-archive blocks, then, unless `user` is empty (kind "db"), the site
// user's own tar appends the site root under "files" (run through runuser, so root never reads
// the tenant's tree and the tenant's links lead only where the tenant may read anyway), and
// `compressor` (gzip or pigz) writes the .tar.gz. The values are the script's arguments,
// never part of it. Exit status: the user's tar's, 90 when root's part failed, 91 when the
// compressor did (a full disk).
std::vector<std::string> backupScriptArgs(const std::string& archive, const std::string& work,
                                          const std::string& root, const std::string& user,
                                          const std::string& compressor);
std::vector<std::string> tarListArgs(const std::string& archive, bool pigz);
// Extraction into `into` that also writes the member names, as stored, to `listing`.
std::vector<std::string> tarExtractArgs(const std::string& archive, const std::string& into,
                                        const std::string& listing, bool pigz);

// An archive is made when tar exits 0, or 1 with its "file changed as we read it" warning;
// never by the text alone (a full disk also prints warnings before failing).
bool tarSucceeded(int status, std::string_view output);

// The database name of an entry of the "db" directory ("shop.sql" -> "shop"), none when the
// name breaks the database name rule.
std::optional<std::string> dumpName(std::string_view entry);
bool validDBName(std::string_view name);

// A listing (tar -t, one member per line) of an archive about to be restored: every member is
// meta.json, db/ with dumps, or under files/; no absolute name, no ".." step. Fed one member at
// a time, so a listing of millions of members is never held; the first bad member is kept.
class RestoreListingCheck {
 public:
  void member(std::string_view name, bool cut = false);
  Status finish() const;

 private:
  bool meta_ = false;
  std::optional<Error> err_;
};
Status checkRestoreListing(std::string_view listing);
// A freshly written archive holds meta.json, db/ with a dump of every database (unless kind is
// "files") and files/ (unless kind is "db"). Fed one member at a time; holds only the names it
// waits for.
class MadeListingCheck {
 public:
  MadeListingCheck(BackupKind kind, const std::vector<SiteDB>& dbs);
  void member(std::string_view name);
  Status finish() const;

 private:
  std::vector<std::pair<std::string, bool>> need_;
};
Status checkMadeListing(std::string_view listing, BackupKind kind, const std::vector<SiteDB>& dbs);
// The end of a dump file: mysqldump and mariadb-dump close with "-- Dump completed".
bool dumpComplete(std::string_view tail);

// Ids of the automatic copies of `site` that the retention rule removes: the newest `keep`
// copies that passed their check stay; a copy that failed its check never takes a place and
// goes once `keep` good copies are newer than it. Manual copies are never named.
std::vector<std::string> retentionVictims(const std::vector<Backup>& all, std::string_view site,
                                          int64_t keep);

// ---- remote storage ----

// "/" + Dir without its outer "/" + "/", or "/" alone.
std::string ftpDirPath(std::string_view dir);
// "host:port" with an IPv6 address in brackets; port 0 means 21.
std::string ftpHostPort(const BackupFTP& f);
// "ftp://host:port/dir/" with the path percent-escaped.
std::string ftpBaseURL(const BackupFTP& f);
// The path the copy gets on the server: "/dir/name" ("/name" without a directory).
std::string remotePath(std::string_view dir, std::string_view fileName);
std::string escapeURLPath(std::string_view path);
// The one line of the credentials file, each value quoted the way curl reads it.
std::string netrcLine(const BackupFTP& f);

enum class FTPOp { Upload, Download, Delete, Test };
// The operation's own arguments (after the common ones).
std::vector<std::string> curlOpArgs(FTPOp op, const BackupFTP& f, const std::string& localPath,
                                    const std::string& remote);
// The common head: quiet, fail on errors, the credentials file, passive mode, TLS when asked.
std::vector<std::string> curlCommonArgs(const std::string& netrcPath, bool tls);

// backups.ftp.save's input rules: target, host cleaning, blanks, host and port form. `stored`
// is the password kept when the form sends the mask. Returns the cleaned settings.
struct FTPForm {
  std::string Target;
  BackupFTP FTP;
};
// The form once checked: the place named by a value of the set (never `unset`).
struct FTPStorage {
  BackupTarget Target = BackupTarget::local;
  BackupFTP FTP;
};
Result<FTPStorage> normalizeFTPForm(FTPForm in, const std::string& storedPass);
std::string maskPassword(std::string_view pass);
// Settings never filled in (no host, no login) are shown and saved with explicit TLS: a new
// FTP storage encrypts its password and its copies unless plain FTP is chosen.
BackupFTP ftpSettingsShown(BackupFTP stored);

}  // namespace zv
