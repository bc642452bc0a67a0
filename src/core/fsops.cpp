/*
 * Carries out a file manager's operations on paths mapped by P, while error texts keep the path
 * the caller gave. Listing and tree removal share one directory walker that works relative to open
 * descriptors, so a path swapped during the walk does not redirect it. Replacing a file and
 * uploading both fill a temporary in the target directory and rename it at the end. An upload goes
 * through open, any number of writes and commit; abort undoes an unfinished one and also runs on
 * destruction and before a new open.
 */
#include "core/fsops.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/files.h"
#include "core/names.h"

namespace zv {

namespace {

std::unexpected<Error> sysFail(std::string_view op, const std::string& path, int err) {
  return std::unexpected(sysErr(op, path, err));
}

// The name stays empty for the caller to fill. From an lstat result a link has dir false until the
// caller looks at its target.
FileStat fromStat(const struct stat& st) {
  FileStat f;
  f.dir = S_ISDIR(st.st_mode);
  f.link = S_ISLNK(st.st_mode);
  f.regular = S_ISREG(st.st_mode);
  f.size = int64_t(st.st_size);
  f.mode = st.st_mode;
  f.uid = st.st_uid;
  f.gid = st.st_gid;
  f.mtime = Time::fromUnix(st.st_mtim.tv_sec, int32_t(st.st_mtim.tv_nsec));
  return f;
}

Status writeAll(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return sysFail("write", path, errno);
    }
    p += w;
    n -= size_t(w);
  }
  return {};
}

std::string dirOf(const std::string& p) {
  auto s = p.find_last_of('/');
  if (s == std::string::npos) return ".";
  return s == 0 ? "/" : p.substr(0, s);
}
std::string baseOf(const std::string& p) {
  auto s = p.find_last_of('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

// Calls fn(directory fd, name, lstat of the entry) for every entry but "." and ".." of the
// directory open as `fd`, which it closes; fn returns false to stop. Entries that vanish
// meanwhile are passed over.
template <class Fn>
Status eachEntry(int fd, const std::string& shown, Fn fn) {
  // fdopendir takes over fd on success, so closedir closes it later; on failure fd is still ours
  // to close.
  DIR* d = fdopendir(fd);
  if (!d) {
    int e = errno;
    close(fd);
    return sysFail("open", shown, e);
  }
  for (;;) {
    errno = 0;
    struct dirent* de = readdir(d);
    if (!de) break;
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!fn(dirfd(d), std::move(name), st)) break;
  }
  closedir(d);
  return {};
}

// Empties the directory open as `fd` (which it closes), never following a link: every
// entry is examined and opened relative to its parent with O_NOFOLLOW.
Status emptyDirAt(int fd, const std::string& shown, int depth) {
  // Each level keeps a directory descriptor open and uses stack, so the depth is bounded. Since
  // this function owns fd, it closes it before refusing.
  if (depth > 2048) {
    close(fd);
    return sysFail("remove", shown, ELOOP);
  }
  // The callback can only say stop, so it leaves its error in result; opened covers just the
  // failure to start reading the directory.
  Status result;
  auto opened = eachEntry(fd, shown, [&](int dfd, const std::string& name, const struct stat& st) {
    std::string child = shown + "/" + name;
    if (S_ISDIR(st.st_mode)) {
      // If the entry became a link since it was examined, O_NOFOLLOW makes this fail instead of
      // entering the link's target.
      int cfd = openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (cfd < 0) {
        result = sysFail("open", child, errno);
        return false;
      }
      if (auto s = emptyDirAt(cfd, child, depth + 1); !s) {
        result = s;
        return false;
      }
      if (unlinkat(dfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        result = sysFail("remove", child, errno);
        return false;
      }
    } else if (unlinkat(dfd, name.c_str(), 0) != 0 && errno != ENOENT) {
      result = sysFail("remove", child, errno);
      return false;
    }
    return true;
  });
  return opened ? result : opened;
}

}  // namespace

Result<std::vector<FileStat>> listDir(const std::string& path) {
  const std::string real = P(path);
  int fd = open(real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sysFail("open", path, errno);
  std::vector<FileStat> rows;
  auto opened = eachEntry(fd, path, [&](int dfd, std::string name, const struct stat& st) {
    FileStat f = fromStat(st);
    f.name = std::move(name);
    if (f.link) {
      struct stat target {};
      // Following the link here lets a link to a directory show as one; a dangling link fails the
      // call and gives false.
      f.dir = fstatat(dfd, f.name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode);
    }
    rows.push_back(std::move(f));
    return true;
  });
  if (!opened) return std::unexpected(opened.error());
  return rows;
}

Result<FileStat> statPath(const std::string& path, bool followLinks) {
  struct stat st {};
  const std::string real = P(path);
  int rc = followLinks ? stat(real.c_str(), &st) : lstat(real.c_str(), &st);
  if (rc != 0) return sysFail(followLinks ? "stat" : "lstat", path, errno);
  FileStat f = fromStat(st);
  f.name = baseOf(path);
  return f;
}

Result<std::string> readRegular(const std::string& path, size_t max, bool* notRegular) {
  if (notRegular) *notRegular = false;
  // O_NONBLOCK: opening a FIFO nobody writes to would otherwise wait for ever.
  int fd = open(P(path).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return sysFail("open", path, errno);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    if (notRegular) *notRegular = true;
    return sysFail("read", path, EINVAL);
  }
  std::string out;
  // One byte beyond the reported size leaves room for the read that finds the end: for 100 bytes
  // and a larger max the buffer is 101, the first read can fill 100 and the second returns 0
  // without growing it. The result is cut at max with no error.
  out.resize(std::min<size_t>(max, size_t(st.st_size) + 1));
  size_t got = 0;
  while (got < max) {
    if (got == out.size()) out.resize(std::min(max, out.size() * 2 + 4096));
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return sysFail("read", path, e);
    }
    if (n == 0) break;
    got += size_t(n);
  }
  close(fd);
  out.resize(got);
  return out;
}

Status replaceFile(const std::string& path, std::string_view text, bool* created) {
  std::string real = P(path);
  struct stat st {};
  bool exists = lstat(real.c_str(), &st) == 0;
  if (exists && S_ISLNK(st.st_mode)) {
    // The administrator edits what the link names; resolve it once and work on that file.
    char buf[PATH_MAX];
    // realpath needs an existing target, so a dangling link is an error here and does not create
    // the file it names.
    if (!realpath(real.c_str(), buf)) return sysFail("open", path, errno);
    real = buf;
    exists = lstat(real.c_str(), &st) == 0;
  }
  if (exists && S_ISDIR(st.st_mode)) return sysFail("open", path, EISDIR);
  if (exists && !S_ISREG(st.st_mode)) return userErr("Это не обычный файл");
  if (created) *created = !exists;

  // The temporary shares the target's directory because rename cannot cross file systems. For
  // /a/b.txt it is /a/.b.txt.zenivolta- followed by the token.
  const std::string tmp = dirOf(real) + "/." + baseOf(real) + ".zenivolta-" + randToken(6);
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return sysFail("open", path, errno);
  auto failAndClean = [&](Error e) {
    close(fd);
    unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  if (auto s = writeAll(fd, text.data(), text.size(), path); !s) return failAndClean(s.error());
  if (exists) (void)!fchown(fd, st.st_uid, st.st_gid);  // not permitted when not root: keep ours
  // Must come after fchown, which can clear the setuid and setgid bits. The mask 07777 drops the
  // file type bits from st_mode.
  if (fchmod(fd, exists ? (st.st_mode & 07777) : 0644) != 0)
    return failAndClean(sysErr("chmod", path, errno));
  if (fsync(fd) != 0) return failAndClean(sysErr("write", path, errno));
  if (close(fd) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return sysFail("write", path, e);
  }
  if (rename(tmp.c_str(), real.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return sysFail("rename", path, e);
  }
  return {};
}

Status createEmptyFile(const std::string& path) {
  int fd = open(P(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return sysFail("open", path, errno);
  (void)fchmod(fd, 0644);
  close(fd);
  return {};
}

Status makeDir(const std::string& path) {
  if (mkdir(P(path).c_str(), 0755) != 0) return sysFail("mkdir", path, errno);
  return {};
}

Status renameNoReplace(const std::string& from, const std::string& to) {
  const std::string a = P(from), b = P(to);
  // The kernel checks and renames in one step, so an entry appearing meanwhile is not overwritten.
  // Only EINVAL and ENOSYS lead to the fallback.
  if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return sysFail("rename", from + " " + to, errno);
  // A file system without RENAME_NOREPLACE: check, then rename.
  struct stat st {};
  if (lstat(b.c_str(), &st) == 0) return sysFail("rename", from + " " + to, EEXIST);
  if (rename(a.c_str(), b.c_str()) != 0) return sysFail("rename", from + " " + to, errno);
  return {};
}

Status symlinkIfMissing(const std::string& target, const std::string& path) {
  if (symlink(target.c_str(), P(path).c_str()) != 0 && errno != EEXIST)
    return sysFail("symlink", path, errno);
  return {};
}

Status removeTree(const std::string& path) {
  const std::string real = P(path);
  struct stat st {};
  if (lstat(real.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return sysFail("lstat", path, errno);
  }
  // A link given as the path is not a directory to lstat and goes straight to the unlink below,
  // which removes the link and not its target.
  if (S_ISDIR(st.st_mode)) {
    int fd = open(real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      if (auto s = emptyDirAt(fd, path, 0); !s) return s;
      if (rmdir(real.c_str()) != 0 && errno != ENOENT) return sysFail("remove", path, errno);
      return {};
    }
    if (errno != ELOOP && errno != ENOTDIR) return sysFail("open", path, errno);
    // Swapped for a link or a file meanwhile: remove that entry itself.
  }
  if (unlink(real.c_str()) != 0 && errno != ENOENT) return sysFail("remove", path, errno);
  return {};
}

UploadFile::~UploadFile() {
  abort();
}

Status UploadFile::open(const std::string& dir, const std::string& name) {
  // Inside the class this is the member, not the C library's abort. It drops any earlier upload so
  // its descriptors and temporary are not lost.
  abort();
  dir_ = dir;
  name_ = name;
  // The later steps work relative to this descriptor, so they stay in the same directory even if
  // its path is renamed.
  dirFd_ = ::open(P(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd_ < 0) return sysFail("open", dir, errno);
  tmp_ = ".zenivolta-upload-" + randToken(8);
  fd_ = openat(dirFd_, tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    int e = errno;
    close(dirFd_);
    dirFd_ = -1;
    return sysFail("open", joinPath(dir, name), e);
  }
  return {};
}

Status UploadFile::write(const char* p, size_t n) {
  if (fd_ < 0) return sysFail("write", joinPath(dir_, name_), EBADF);
  return writeAll(fd_, p, n, joinPath(dir_, name_));
}

Status UploadFile::commit() {
  const std::string shown = joinPath(dir_, name_);
  if (fd_ < 0) return sysFail("write", shown, EBADF);
  struct stat st {};
  // Taken from the old file before the rename replaces it; a link or a missing entry leaves the
  // temporary's own mode and owner.
  if (fstatat(dirFd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    (void)!fchown(fd_, st.st_uid, st.st_gid);
    (void)fchmod(fd_, st.st_mode & 07777);
  }
  int rc = close(fd_);
  // Marked closed even when close failed, so that abort does not close the number a second time,
  // when it could belong to another file.
  fd_ = -1;
  if (rc != 0) {
    int e = errno;
    abort();
    return sysFail("write", shown, e);
  }
  if (renameat(dirFd_, tmp_.c_str(), dirFd_, name_.c_str()) != 0) {
    int e = errno;
    abort();
    return sysFail("rename", shown, e);
  }
  // The rename used up the temporary, so its name is forgotten; with both descriptors at -1, a
  // later abort does nothing and a later write fails with EBADF.
  tmp_.clear();
  close(dirFd_);
  dirFd_ = -1;
  return {};
}

// Can run repeatedly, since closed descriptors are set to -1. The unlink goes through dirFd_ and
// so has to precede closing it.
void UploadFile::abort() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (dirFd_ >= 0) {
    if (!tmp_.empty()) unlinkat(dirFd_, tmp_.c_str(), 0);
    close(dirFd_);
  }
  dirFd_ = -1;
  tmp_.clear();
}

Result<OpenedFile> openForDownload(const std::string& path) {
  int fd = ::open(P(path).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return sysFail("open", path, errno);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    return sysFail("stat", path, e);
  }
  OpenedFile f;
  f.size = int64_t(st.st_size);
  f.mtime = Time::fromUnix(st.st_mtim.tv_sec, int32_t(st.st_mtim.tv_nsec));
  if (S_ISDIR(st.st_mode) || !S_ISREG(st.st_mode)) {
    close(fd);
    f.isDir = S_ISDIR(st.st_mode);
    f.special = !f.isDir;
    return f;
  }
  // Non-blocking mode was needed just for opening; it is cleared so the caller gets an ordinary
  // descriptor.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  f.fd = fd;
  return f;
}

}  // namespace zv
