// What the file manager does on the file system, as root or as the site user whose home the path is
// in, with its commands (cp, chmod, chown, tar, zip, unzip, gunzip), and the two facts it takes
// from outside the file system: site users and owner names.
#pragma once
#include <sys/types.h>
#include <optional>
#include <string>
#include <vector>

#include "core/asuser.h"
#include "core/error.h"
#include "core/fsops.h"
#include "files/model.h"

namespace zv {

// Names of the site users, read under stateMu.
std::vector<std::string> siteUserNames();
// Who acts on a path. A path inside a site user's home acts as that user: lexically at or below
// /var/www/<name> for a site user of the state, or reaching there through links outside every home.
// Everything else, and everything in demo mode (no real users), acts as the panel. New entries made
// as the user are the user's, so nothing is chowned afterwards.
struct Actor {
  std::optional<UserIds> ids;
  const UserIds* get() const { return ids ? &*ids : nullptr; }
  std::string name() const { return ids ? ids->name : ""; }
};
Result<Actor> actorFor(const std::string& path);
// The name of a uid from the process-wide cache (filled from the user database), or its decimal
// text when the system has no such user.
std::string ownerName(uid_t uid);

// The actions on the file system, for paths already through cleanRequestPath.
Result<std::vector<FileStat>> listFiles(const std::string& path);
Result<std::string> readText(const std::string& path);
Status writeText(const std::string& path, std::string_view text);
Status makeEntry(const std::string& path, bool dir);
Status renameEntry(const std::string& from, const std::string& to);
Status deletePaths(const std::vector<std::string>& paths);
Result<OpenedFile> openDownload(const std::string& path);
Status saveUpload(const std::string& dir, UploadFile& file, const std::string& name);
Status commitUpload(const std::string& dir, UploadFile& file);
Status copyInto(const std::vector<std::string>& sources, const std::string& dest);
Status changeModes(const std::vector<std::string>& paths, const std::string& mode,
                   const std::string& owner, bool recursive);
Status extractArchive(const std::string& archive);
Status compressFiles(const CompressPlan& plan);

}  // namespace zv
