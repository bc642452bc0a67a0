// The file manager's pure rules: request paths and names, permission and owner texts,
// archive kinds and members, the command lines the actions run, listing order, and the
// attachment name of downloads.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/fsops.h"
#include "core/run.h"
#include "core/timeutil.h"
#include "core/utf8.h"

namespace zv {

inline constexpr size_t kEditorMax = 3145728;  // 3 MiB: files.read refuses anything larger

// A path from a request: absolute, no NUL, cleaned lexically ("" means "/var/www").
// Otherwise the user error "Неверный путь".
Result<std::string> cleanRequestPath(std::string_view path);
// A new entry's name: non-empty, no "/" and no NUL, and not "." or "..", else "Неверное имя".
Status checkEntryName(std::string_view name);
// The target of files.rename: a full path, or a new name in the source's directory.
Result<std::string> renameTarget(const std::string& source, std::string_view to);
// The paths files.delete refuses: "/", anything directly under it, "/var/www", "/usr/local".
bool deleteRefused(const std::string& cleaned);
// files.chmod's "mode": octal digits only, at most 07777, else "Права в виде 0644".
Status checkMode(std::string_view mode);
// files.chmod's "owner": the user part must match ^[a-z][a-z0-9_]{0,31}$, else
// "Неверный владелец"; a name without ":" becomes "name:name"; the group part is chown's to judge.
Result<std::string> ownerSpec(std::string_view owner);

// The name of the site user whose tree holds the path ("/var/www/<user>/..."), or "" when
// there is none. The user's own directory counts only with `withTop` (the owner fix-up never
// changes it; unpacking and archiving there still act as the user, who can plant links in it).
std::string siteTreeUser(const std::string& cleaned, const std::vector<std::string>& siteUsers,
                         bool withTop);

enum class ArchiveKind { Zip, Tar, Gunzip, Unknown };
ArchiveKind archiveKind(const std::string& path);  // by the end of the lower-cased path

// What files.compress archives: the directory of the first path and the members, each as
// "./" + base name. Errors: "Не выбраны файлы", "Неверное имя архива",
// "Файлы должны быть в одной папке".
struct CompressPlan {
  std::string dir;
  std::string name;  // archive name inside dir
  std::vector<std::string> members;
  bool zip = false;
};
Result<CompressPlan> planCompress(const std::vector<std::string>& paths, std::string name,
                                  const Time& now);

// Command lines; `asUser` non-empty runs the program as that site user with runuser.
Cmd extractCommand(ArchiveKind kind, const std::string& archive, const std::string& dir,
                   const std::string& asUser);
Cmd compressCommand(const CompressPlan& plan, const std::string& asUser);

// "%XX" for every byte but A-Z a-z 0-9 - . _
std::string urlEscape(std::string_view s);
// Directories (links to directories included) first, then by lower-cased name.
void sortRows(std::vector<FileStat>& rows);
// "0644": the low nine mode bits as four octal digits.
std::string modeText(uint32_t mode);
// files.upload's file name reduced to its last element; "Неверное имя файла" for "/" or ".".
Result<std::string> uploadName(std::string_view filename);

}  // namespace zv
