/*
 * Appends records to the journals as one JSON line each and reads the newest lines back. An append
 * encodes its record first, then checks the size, rotates and writes under journalMu, so two
 * threads cannot both rotate. Reading takes no lock: it scans the end of a file in chunks and
 * returns text lines, which tailJSONL decodes from last to first.
 */
#include "core/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/globals.h"
#include "core/locks.h"

namespace zv {

namespace {
constexpr off_t kTailWindow = 8 << 20;  // only the last 8 MiB of a file is read
constexpr size_t kMaxLine = 1 << 20;    // a longer line ends the reading
}  // namespace

std::string journalPath(const std::string& name) {
  return homeDir + "/var/" + name;
}

void appendJSONLine(const std::string& name, const json::value& record) {
  std::string line = encodeAPI(record);
  line += '\n';
  std::lock_guard l(journalMu);
  std::string path = journalPath(name);
  struct stat st {};
  // The rename replaces an earlier .1 file, and the open below then creates a fresh journal.
  if (stat(path.c_str(), &st) == 0 && st.st_size > kJournalRotate)
    rename(path.c_str(), (path + ".1").c_str());
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write, so a reader never sees half a record from us.
  ssize_t w;
  do w = ::write(fd, line.data(), line.size());
  while (w < 0 && errno == EINTR);
  close(fd);
}

std::vector<std::string> tailLines(const std::string& path, size_t n) {
  std::vector<std::string> lines;
  if (n == 0) return lines;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lines;
  struct stat st {};
  bool skipFirst = false;
  if (fstat(fd, &st) == 0 && st.st_size > kTailWindow) {
    lseek(fd, st.st_size - kTailWindow, SEEK_SET);
    skipFirst = true;  // the line cut at the window's edge
  }
  auto keep = [&](std::string line) {
    if (skipFirst) {
      skipFirst = false;
      return;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (lines.size() > 2 * n) lines.erase(lines.begin(), lines.end() - ptrdiff_t(n));
  };
  std::string cur;
  char buf[65536];
  bool tooLong = false;
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    size_t i = 0;
    while (i < size_t(r)) {
      const char* nl = static_cast<const char*>(memchr(buf + i, '\n', size_t(r) - i));
      size_t end = nl ? size_t(nl - buf) : size_t(r);
      // A line that spans two reads gathers in cur until its newline arrives.
      cur.append(buf + i, end - i);
      if (cur.size() > kMaxLine) {
        tooLong = true;
        break;
      }
      if (!nl) break;
      keep(std::move(cur));
      cur.clear();
      i = end + 1;
    }
    if (tooLong) break;
  }
  close(fd);
  // A last line without a newline still counts; an overlong one is dropped, but the lines before
  // it stay.
  if (!tooLong && !cur.empty()) keep(std::move(cur));
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - ptrdiff_t(n));
  return lines;
}

}  // namespace zv
