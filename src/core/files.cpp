/*
 * Reads, writes, hashes and removes files, with system call failures turned into one text form.
 * The calls meant for system paths map them through P first; the Raw and Real variants take a path
 * as it is. Replacing a file fills a temporary first and reaches the final name by rename. The
 * plain readers answer an empty string on failure, while hashing and the changing operations
 * return the error.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "core/globals.h"

namespace zv {

// Takes err as an argument because a cleanup call such as close or unlink may change errno;
// callers save it first when they must clean up before reporting.
Error sysErr(std::string_view op, const std::string& path, int err) {
  std::string e = strerror(err);
  if (!e.empty() && e[0] >= 'A' && e[0] <= 'Z') e[0] = char(e[0] - 'A' + 'a');
  return Error{std::string(op) + " " + path + ": " + e, false, nullptr};
}

namespace {

// Works from the deepest directory upwards: an existing one ends the recursion, and the missing
// ones are then made on the way back. For /a/b/c with only /a present, it makes /a/b and then
// /a/b/c.
Status mkdirAllReal(const std::string& path, mode_t mode) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(sysErr("mkdir", path, ENOTDIR));
  }
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto s = mkdirAllReal(path.substr(0, slash), mode); !s) return s;
  }
  // Another process may create the directory between the stat and this call, so EEXIST counts as
  // success.
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
    return std::unexpected(sysErr("mkdir", path, errno));
  return {};
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A parent step cancels the part before it. With nothing left to cancel, an absolute path
      // drops it, so /../a gives /a, while a relative path keeps it, so a/../../b gives ../b.
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s(a);
  s += '/';
  s.append(b);
  return cleanPath(s);
}

std::string P(std::string_view path) {
  // With rootDir /demo, /../etc/x is first cleaned to /etc/x and then becomes /demo/etc/x; joining
  // before cleaning would give /etc/x.
  if (rootDir.empty() || rootDir == "/") return std::string(path);
  // Cleaned as an absolute path first, so that no ".." leads out of the demo root.
  return joinPath(rootDir, cleanPath("/" + std::string(path)));
}

Status writeFileRaw(const std::string& real, std::string_view bytes, mode_t mode,
                    std::string_view tmpSuffix) {
  auto slash = real.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto s = mkdirAllReal(real.substr(0, slash), 0755); !s) return s;
  }
  std::string tmp = real + std::string(tmpSuffix);
  // A temporary left by an interrupted write keeps its old mode when merely truncated; start
  // afresh so the file always ends with exactly the requested mode.
  if (unlink(tmp.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(sysErr("remove", tmp, errno));
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(sysErr("open", tmp, errno));
  // A half-written temporary holds the space a full disk needs back; it goes with the failure.
  auto dropTmp = [&](Error e) {
    unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  // The umask must not weaken or widen what the caller asked for.
  if (fchmod(fd, mode) != 0) {
    int e = errno;
    close(fd);
    return dropTmp(sysErr("chmod", tmp, e));
  }
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return dropTmp(sysErr("write", tmp, e));
    }
    p += w;
    left -= size_t(w);
  }
  // On disk before the rename, or a power loss could leave the new name on an empty file.
  if (fsync(fd) != 0) {
    int e = errno;
    close(fd);
    return dropTmp(sysErr("fsync", tmp, e));
  }
  // sysErr builds its text before dropTmp runs, so the unlink in there cannot disturb errno.
  if (close(fd) != 0) return dropTmp(sysErr("close", tmp, errno));
  if (rename(tmp.c_str(), real.c_str()) != 0) return dropTmp(sysErr("rename", tmp, errno));
  // The rename itself lives in the directory: an answered change must outlast a power loss.
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : real.substr(0, slash);
  if (int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    int rc = fsync(d);
    int e = errno;
    close(d);
    // The new content is already in place here: an error from this step does not mean the old file
    // is still there.
    if (rc != 0) return std::unexpected(sysErr("fsync", dir, e));
  }
  return {};
}

Status writeFile(const std::string& path, std::string_view bytes, mode_t mode) {
  return writeFileRaw(P(path), bytes, mode);
}

std::string readFile(const std::string& path) {
  return readFileRaw(P(path));
}

// An empty result can mean a missing file, a directory, a read error or a file with no bytes;
// callers cannot tell these apart.
std::string readFileRaw(const std::string& real) {
  int fd = open(real.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st {};
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    return "";
  }
  std::string out;
  // The size is just a hint to save reallocations. Files such as those under /proc can report zero
  // yet have content, so the loop reads until end of file.
  if (st.st_size > 0) out.reserve(size_t(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return "";
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  close(fd);
  return out;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return stat(P(path).c_str(), &st) == 0;
}

Status mkdirAll(const std::string& path, mode_t mode) {
  return mkdirAllReal(P(path), mode);
}

Status removeFile(const std::string& path) {
  std::string real = P(path);
  if (unlink(real.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(sysErr("remove", real, errno));
  return {};
}

Status removeAll(const std::string& path) {
  std::string real = P(path);
  std::error_code ec;
  // The error_code form reports failures through ec instead of throwing, which keeps errors as
  // values.
  std::filesystem::remove_all(real, ec);
  if (ec) return std::unexpected(Error{"remove " + real + ": " + ec.message(), false, nullptr});
  return {};
}

std::string readTail(const std::string& path, size_t n) {
  std::string real = P(path);
  int fd = open(real.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st {};
  std::string out;
  if (fstat(fd, &st) == 0) {
    // For a 100-byte file and n of 30, reading starts at 70; a file no longer than n is read from
    // 0.
    off_t from = st.st_size > off_t(n) ? st.st_size - off_t(n) : 0;
    out.resize(size_t(st.st_size - from));
    ssize_t got = pread(fd, out.data(), out.size(), from);
    // Fewer bytes arrive when the file shrinks after fstat, and a failed read gives -1, which
    // becomes an empty string.
    out.resize(got > 0 ? size_t(got) : 0);
  }
  close(fd);
  return out;
}

Result<std::string> sha256File(const std::string& path) {
  return sha256RealFile(P(path));
}

Result<std::string> sha256RealFile(const std::string& real) {
  int fd = open(real.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sysErr("open", real, errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      return std::unexpected(sysErr("read", real, e));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), size_t(n));
  }
  close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Each byte gives two digits, high half first: 0xAF becomes af, and the 32-byte digest 64
  // characters.
  for (unsigned i = 0; i < len; i++) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

Result<std::string> writeTempFile(const std::string& dir, std::string_view prefix,
                                  std::string_view content) {
  std::string tmpl = dir + "/" + std::string(prefix) + "XXXXXX";
  // mkostemp overwrites the six X's in tmpl with the name it chose, so tmpl is the real path from
  // here on. The directory must exist already, and on success the file is left for the caller to
  // remove.
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);  // 0600 from the start
  if (fd < 0) return std::unexpected(sysErr("create", tmpl, errno));
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      close(fd);
      unlink(tmpl.c_str());
      return std::unexpected(sysErr("write", tmpl, e));
    }
    done += size_t(n);
  }
  if (close(fd) != 0) {
    int e = errno;
    unlink(tmpl.c_str());
    return std::unexpected(sysErr("write", tmpl, e));
  }
  return tmpl;
}

}  // namespace zv
