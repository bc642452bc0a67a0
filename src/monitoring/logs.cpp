/*
 * Lists the sites' log files and returns the matching last lines of one of them. siteLogsLocked
 * doubles as the list of what may be read: readSiteLog accepts only a path equal to one of its
 * entries and takes the owner from there. lowerText is applied to the search text and the lines
 * alike, so case does not matter. stateMu is held for the lookup only, not while the file is read.
 */
#include "monitoring/logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

#include "core/change.h"
#include "core/files.h"
#include "core/find.h"
#include "core/journal.h"
#include "core/locks.h"
#include "core/names.h"
#include "core/paths.h"
#include "core/state.h"
#include "monitoring/dashboard.h"
#include "monitoring/traffic.h"

namespace zv {

std::vector<SiteLog> siteLogsLocked() {
  std::vector<SiteLog> out;
  for (const Site& s : state.Sites) {
    const SiteUser* u = find(state.Users, &SiteUser::Name, s.User);
    if (!u) continue;
    for (const char* kind : {"access", "error", "php"})
      out.push_back({s.Domain, kind, siteLogPath(u->Name, s.Domain, kind), u->Name});
  }
  return out;
}

std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += char(c >= 'A' && c <= 'Z' ? c + 32 : c);
      continue;
    }
    // These two lead bytes cover U+00C0..U+00FF and U+0400..U+043F, where the capitals handled
    // here lie. "Ё" is D0 81, so cp is 0x401, lower is 0x451 and the output is D1 91.
    if ((c == 0xC3 || c == 0xD0) && i + 1 < s.size()) {
      unsigned cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      unsigned lower = cp;
      if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7)
        lower = cp + 0x20;  // Latin-1 capitals
      else if (cp >= 0x410 && cp <= 0x42F)
        lower = cp + 0x20;  // А..Я
      else if (cp >= 0x400 && cp <= 0x40F)
        lower = cp + 0x50;  // Ѐ..Џ (Ё)
      // Without a proper continuation byte the lead byte is copied alone and the next byte is
      // looked at in its own right.
      if (lower != cp && (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
        out += char(0xC0 | (lower >> 6));
        out += char(0x80 | (lower & 0x3F));
        i++;
        continue;
      }
    }
    out += char(c);
  }
  return out;
}

namespace {

bool realDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<std::vector<std::string>> readSiteLog(const std::string& path, int64_t lines,
                                             const std::string& q) {
  std::string user;
  {
    std::scoped_lock lk(stateMu);
    for (const SiteLog& l : siteLogsLocked())
      if (l.path == path) {
        user = l.user;
        break;
      }
  }
  if (user.empty()) return userErr("Нет такого журнала");
  if (lines < 1 || lines > 5000) lines = 300;

  // The logs live in a folder only root can change, never under the user's home (whose
  // data/logs is just a link here for the user). A link or special file in the folder is
  // still refused, and the file is read through the descriptor that was checked.
  const std::string logs = P(siteLogDir(user));
  std::vector<std::string> out;
  struct stat st {};
  // A folder or file that does not exist yet is an empty log, not an error.
  if (::lstat(logs.c_str(), &st) != 0) return out;
  if (!realDir(logs)) return userErr("Нет такого журнала");
  // O_NOFOLLOW makes a link fail with ELOOP, and O_NONBLOCK keeps the open from hanging on a pipe
  // without a writer.
  int fd = ::open(P(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return out;
    if (errno == ELOOP) return userErr("Нет такого журнала");
    return out;
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return userErr("Нет такого журнала");
  }
  // The /proc/self/fd path leads to the file already checked, even if its name now points
  // elsewhere, so fd must stay open until this returns. Only these last 20000 lines are searched;
  // older matches are not found.
  std::vector<std::string> tail = tailLines("/proc/self/fd/" + std::to_string(fd), 20000);
  ::close(fd);

  const std::string needle = lowerText(q);
  for (auto it = tail.rbegin(); it != tail.rend() && int64_t(out.size()) < lines; ++it)
    if (needle.empty() || lowerText(*it).find(needle) != std::string::npos)
      out.push_back(std::move(*it));
  return out;
}

}  // namespace zv
