#include "monitoring/logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

#include "api/api.h"
#include "core/change.h"
#include "core/files.h"
#include "core/find.h"
#include "core/journal.h"
#include "core/locks.h"
#include "core/names.h"
#include "core/paths.h"
#include "core/state.h"
#include "monitoring/dashboard.h"
#include "monitoring/monitoring.h"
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
    if ((c == 0xC3 || c == 0xD0) && i + 1 < s.size()) {
      unsigned cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      unsigned lower = cp;
      if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7)
        lower = cp + 0x20;  // Latin-1 capitals
      else if (cp >= 0x410 && cp <= 0x42F)
        lower = cp + 0x20;  // А..Я
      else if (cp >= 0x400 && cp <= 0x40F)
        lower = cp + 0x50;  // Ѐ..Џ (Ё)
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
  if (::lstat(logs.c_str(), &st) != 0) return out;
  if (!realDir(logs)) return userErr("Нет такого журнала");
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
  std::vector<std::string> tail = tailLines("/proc/self/fd/" + std::to_string(fd), 20000);
  ::close(fd);

  const std::string needle = lowerText(q);
  for (auto it = tail.rbegin(); it != tail.rend() && int64_t(out.size()) < lines; ++it)
    if (needle.empty() || lowerText(*it).find(needle) != std::string::npos)
      out.push_back(std::move(*it));
  return out;
}

namespace {

template <class T>
json::array listJSON(const std::vector<T>& v) {
  json::array a;
  a.reserve(v.size());
  for (const T& e : v) a.push_back(toJSON(e));
  return a;
}

struct OpsReq {
  std::string Q;
  bool Errors = false;
};
BOOST_DESCRIBE_STRUCT(OpsReq, (), (Q, Errors))

Result<json::value> logsOps(Req& r) {
  OpsReq q;
  if (auto s = r.Bind(q); !s) return std::unexpected(s.error());
  const std::string needle = lowerText(q.Q);
  std::function<bool(const OpEntry&)> filter = [&](const OpEntry& e) {
    if (q.Errors && e.Status != OpStatus::error) return false;
    if (needle.empty()) return true;
    return lowerText(e.Action + " " + e.Object + " " + e.Error + " " + e.IP).find(needle) !=
           std::string::npos;
  };
  return listJSON(tailJSONL<OpEntry>("ops.jsonl", 500, filter));
}

Result<json::value> logsVisits(Req&) {
  return listJSON(tailJSONL<VisitEntry>("visits.jsonl", 500, nullptr));
}

Result<json::value> logsWWWFiles(Req&) {
  std::vector<SiteLog> logs;
  {
    std::scoped_lock lk(stateMu);
    logs = siteLogsLocked();
  }
  json::array rows;
  for (const SiteLog& l : logs) {
    struct stat st {};
    bool file = ::lstat(P(l.path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    Time mtime = file ? Time::fromUnix(st.st_mtim.tv_sec, int32_t(st.st_mtim.tv_nsec)) : Time{};
    rows.push_back(json::object{{"site", l.site},
                                {"kind", l.kind},
                                {"path", l.path},
                                {"size", file ? int64_t(st.st_size) : 0},
                                {"mtime", formatRFC3339(mtime)}});
  }
  return rows;
}

struct ReadReq {
  std::string Path;
  int64_t Lines = 0;
  std::string Q;
};
BOOST_DESCRIBE_STRUCT(ReadReq, (), (Path, Lines, Q))

Result<json::value> logsWWWRead(Req& r) {
  ReadReq q;
  if (auto s = r.Bind(q); !s) return std::unexpected(s.error());
  auto lines = readSiteLog(q.Path, q.Lines, q.Q);
  if (!lines) return std::unexpected(lines.error());
  json::array a;
  for (auto& l : *lines) a.emplace_back(std::move(l));
  return a;
}

Result<json::value> noticesList(Req&) {
  std::vector<Notice> list;
  {
    std::scoped_lock lk(stateMu);
    list = state.Notices;
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const Notice& a, const Notice& b) { return a.Time > b.Time; });
  return listJSON(list);
}

struct ReadNoticeReq {
  std::string ID;
  bool All = false;
};
BOOST_DESCRIBE_STRUCT(ReadNoticeReq, (), (ID, All))

Result<json::value> noticesRead(Req& r) {
  ReadNoticeReq q;
  if (auto s = r.Bind(q); !s) return std::unexpected(s.error());
  std::scoped_lock lk(stateMu);
  StateChange change;
  for (Notice& n : state.Notices)
    if (q.All || n.ID == q.ID) n.Read = true;
  if (auto st = change.commit(); !st) return std::unexpected(st.error());
  return ok();
}

Result<json::value> noticesClear(Req&) {
  std::scoped_lock lk(stateMu);
  StateChange change;
  state.Notices.clear();
  if (auto st = change.commit(); !st) return std::unexpected(st.error());
  return ok();
}

struct NoticeSettingsReq {
  std::string Email;
  int64_t DiskWarn = 0;
  bool Save = false;
};
BOOST_DESCRIBE_STRUCT(NoticeSettingsReq, (), (Email, DiskWarn, Save))

Result<json::value> noticesSettings(Req& r) {
  NoticeSettingsReq q;
  if (auto s = r.Bind(q); !s) return std::unexpected(s.error());
  std::scoped_lock lk(stateMu);
  if (q.Save) {
    if (!q.Email.empty() && !validEmail(q.Email)) return userErr("Неверный e-mail");
    if (q.DiskWarn < 50 || q.DiskWarn > 99) return userErr("Порог диска от 50 до 99%");
    StateChange change;
    state.Settings.Email = q.Email;
    state.Settings.DiskWarn = q.DiskWarn;
    if (auto st = change.commit(); !st) return std::unexpected(st.error());
  }
  return json::object{{"email", state.Settings.Email}, {"disk_warn", state.Settings.DiskWarn}};
}

}  // namespace

void registerLogs() {
  registerActions({
      {"logs.ops", "", logsOps},
      {"logs.visits", "", logsVisits},
      {"logs.www.files", "", logsWWWFiles},
      {"logs.www.read", "", logsWWWRead},
      {"notices.list", "", noticesList},
      {"notices.read", "", noticesRead},
      {"notices.clear", "", noticesClear},
      {"notices.settings", "", noticesSettings},
  });
}

void registerMonitoring() {
  registerStats();
  registerLogs();
}

}  // namespace zv
