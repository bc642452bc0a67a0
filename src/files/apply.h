// What the file manager does with commands (cp, chmod, chown, tar, zip, unzip, gunzip) and
// the two facts it takes from outside the file system: site users and owner names.
#pragma once
#include <sys/types.h>
#include <string>
#include <vector>

#include "core/error.h"
#include "files/model.h"

namespace zv {

// Names of the site users, read under stateMu.
std::vector<std::string> siteUserNames();
// Gives a new entry below a site user's directory to that user ("chown -R user:user path");
// anything else, and the user's directory itself, is left alone. The result is ignored.
void fixOwner(const std::string& cleaned);
// The name of a uid from the process-wide cache (filled from the user database), or its
// decimal text when the system has no such user.
std::string ownerName(uid_t uid);

Status copyInto(const std::vector<std::string>& sources, const std::string& dest);
Status changeModes(const std::vector<std::string>& paths, const std::string& mode,
                   const std::string& owner, bool recursive);
Status extractArchive(const std::string& archive);
Status compressFiles(const CompressPlan& plan);

}  // namespace zv
