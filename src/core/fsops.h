// The file manager's direct file-system operations, over P() like every other system path.
// Site users own the trees the administrator works in most, so nothing here lets a link or a
// special file a site user planted turn a write into a write elsewhere or a read into a hang:
// new files are created exclusively without following links and renamed into place, reads
// and downloads take regular files only and never block on opening, removal never leaves the
// tree it was given.
#pragma once
#include <sys/types.h>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/timeutil.h"

namespace zv {

struct FileStat {
  std::string name;  // entry name (listings only)
  bool dir = false;  // for a link: whether its target is a directory
  bool link = false;
  bool regular = false;
  int64_t size = 0;  // of the entry itself (the link's own size for a link)
  mode_t mode = 0;   // the full st_mode
  uid_t uid = 0;
  gid_t gid = 0;
  Time mtime;
};

// Every entry of a directory, taken without following links; entries whose status cannot be
// taken are left out. Errors: "open <path>: <reason>".
Result<std::vector<FileStat>> listDir(const std::string& path);
// lstat / stat of a path.
Result<FileStat> statPath(const std::string& path, bool followLinks);

// At most `max` bytes of a regular file (links followed). A special file (device, FIFO,
// socket) is refused with `*notRegular` set, and opening it never blocks.
Result<std::string> readRegular(const std::string& path, size_t max, bool* notRegular);

// Replaces a regular file's content atomically (a temporary beside it, renamed over it):
// a failed write leaves the old content whole. An existing file keeps its permission bits,
// owner and group; a link is followed to the file it names. A new file gets mode 0644.
// `*created` tells which happened.
Status replaceFile(const std::string& path, std::string_view text, bool* created);
// An empty file (0644) or one directory (0755); fails when anything of that name exists.
Status createEmptyFile(const std::string& path);
Status makeDir(const std::string& path);
// Fails with EEXIST when anything (even a dangling link) has the target's name.
Status renameNoReplace(const std::string& from, const std::string& to);
// A symbolic link at `path` naming `target`; an existing entry of that name is left alone.
Status symlinkIfMissing(const std::string& target, const std::string& path);
// Removes a path and everything below it without following any link; missing is no error.
Status removeTree(const std::string& path);

// An upload in progress: written to a fresh temporary in the target directory (created
// exclusively, mode 0666 less the umask) and renamed over the final name only when complete,
// so a broken upload leaves the previous file intact and a link at the final name is replaced,
// never written through. An existing regular file's mode, owner and group carry over.
class UploadFile {
 public:
  UploadFile() = default;
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;
  ~UploadFile();  // aborts when not committed

  Status open(const std::string& dir, const std::string& name);
  Status write(const char* p, size_t n);
  Status commit();
  void abort();

 private:
  int dirFd_ = -1;
  int fd_ = -1;
  std::string dir_, name_, tmp_;
};

// A file opened for download: regular files only (a directory or a special file is reported
// by the flags with fd -1). The descriptor belongs to the caller.
struct OpenedFile {
  int fd = -1;
  bool isDir = false;
  bool special = false;
  int64_t size = 0;
  Time mtime;
};
Result<OpenedFile> openForDownload(const std::string& path);

}  // namespace zv
