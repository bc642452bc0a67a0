/*
 * Checks what a file-manager request asks for and turns it into clean paths, archive plans and
 * command lines, without running a command itself. Request paths pass through cleanRequestPath
 * first, and the helpers that split or compare paths work on the text alone, so they rely on that
 * form and know nothing of links. Compression takes two steps: planCompress validates the
 * selection, then compressCommand builds the command from the plan. The rest shapes listing rows
 * and names for output and upload.
 */
#include "files/model.h"

#include <re2/re2.h>
#include <time.h>
#include <algorithm>
#include <charconv>
#include <cstring>
#include "core/asuser.h"

#include "core/files.h"
#include "core/names.h"
#include "core/utf8.h"

namespace zv {

namespace {

bool endsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// An entry directly under the root keeps the slash: /etc gives "/", not an empty string. A name
// without a slash gives ".".
std::string pathDir(const std::string& p) {
  auto s = p.find_last_of('/');
  if (s == std::string::npos) return ".";
  return s == 0 ? "/" : p.substr(0, s);
}

std::string pathBase(const std::string& p) {
  if (p == "/") return "/";
  auto s = p.find_last_of('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

}  // namespace

Result<std::string> cleanRequestPath(std::string_view path) {
  if (path.empty()) return std::string("/var/www");
  auto [full, ok] = safeUnder("/", path);
  // The path is resolved against "/", so the first character is checked as well to turn away
  // relative input.
  if (!ok || path[0] != '/') return userErr("Неверный путь");
  return full;
}

Status checkEntryName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return userErr("Неверное имя");
  return {};
}

// A leading slash means a move to that path; anything else must be a single name in the source's
// folder, so sub/b.txt and an empty name are refused.
Result<std::string> renameTarget(const std::string& source, std::string_view to) {
  if (!to.empty() && to[0] == '/') return cleanRequestPath(to);
  if (auto st = checkEntryName(to); !st) return std::unexpected(st.error());
  return cleanRequestPath(joinPath(pathDir(source), to));
}

bool deleteRefused(const std::string& p) {
  // Counting slashes protects the root and its direct children: /etc has one and is refused,
  // /etc/hosts has two and passes. This needs a cleaned path, as a trailing slash would raise the
  // count.
  return std::count(p.begin(), p.end(), '/') < 2 || p == "/var/www" || p == "/usr/local";
}

Status checkMode(std::string_view mode) {
  bool ok = !mode.empty() && mode.size() <= 5 &&
            std::all_of(mode.begin(), mode.end(), [](char c) { return c >= '0' && c <= '7'; });
  if (ok) {
    unsigned v = 0;
    for (char c : mode) v = v * 8 + unsigned(c - '0');
    // Five octal digits can exceed the twelve permission bits: 00644 is 420 and passes, while
    // 17777 is 8191, above 4095, and is refused.
    ok = v <= 07777;
  }
  if (!ok) return userErr("Права в виде 0644");
  return {};
}

Result<std::string> ownerSpec(std::string_view owner) {
  static const RE2 userRe("[a-z][a-z0-9_]{0,31}");
  auto colon = owner.find(':');
  std::string_view user = owner.substr(0, colon);
  if (!RE2::FullMatch(re2::StringPiece(user.data(), user.size()), userRe))
    return userErr("Неверный владелец");
  // A bare user stands for the group as well, so www gives www:www; chown with the user alone
  // would leave the group unchanged.
  if (colon == std::string_view::npos) return std::string(user) + ":" + std::string(user);
  return std::string(owner);
}

std::string siteTreeUser(const std::string& p, const std::vector<std::string>& siteUsers,
                         bool withTop) {
  constexpr std::string_view prefix = "/var/www/";
  if (!p.starts_with(prefix)) return "";
  std::string rest = p.substr(prefix.size());
  auto slash = rest.find('/');
  std::string first = rest.substr(0, slash);
  // True when something follows the user's folder: /var/www/bob/site is deeper, but /var/www/bob
  // and /var/www/bob/ are not and count just when withTop is set. The whole first component is
  // compared, so /var/www/bobby never matches bob.
  bool deeper = slash != std::string::npos && slash + 1 < rest.size();
  if (first.empty() || (!deeper && !withTop)) return "";
  for (const auto& u : siteUsers)
    if (u == first) return u;
  return "";
}

ArchiveKind archiveKind(const std::string& path) {
  std::string l = lowerASCII(path);
  if (endsWith(l, ".zip")) return ArchiveKind::Zip;
  // The tar endings come before the plain .gz test, because site.tar.gz also ends in .gz and would
  // otherwise be merely gunzipped.
  for (auto s : {".tar.gz", ".tgz", ".tar", ".tar.bz2", ".tar.xz"})
    if (endsWith(l, s)) return ArchiveKind::Tar;
  if (endsWith(l, ".gz")) return ArchiveKind::Gunzip;
  return ArchiveKind::Unknown;
}

Result<CompressPlan> planCompress(const std::vector<std::string>& paths, std::string name,
                                  const Time& now) {
  if (paths.empty()) return userErr("Не выбраны файлы");
  CompressPlan plan;
  // The first path fixes the folder; the loop below holds every path, this one included, to it.
  plan.dir = pathDir(cleanPath(paths[0]));
  if (name.empty()) {
    LocalTm t = localTime(now);
    name = fmt::format("archive-{:04}{:02}{:02}-{:02}{:02}{:02}.tar.gz", t.year, t.month, t.day,
                       t.hour, t.minute, t.second);
  }
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos || name == "." ||
      name == "..")
    return userErr("Неверное имя архива");
  plan.name = name;
  for (const auto& p : paths) {
    auto c = cleanRequestPath(p);
    if (!c || p.empty() || pathDir(*c) != plan.dir || *c == "/")
      return userErr("Файлы должны быть в одной папке");
    // The ./ prefix keeps a member named like -x from being read as an option.
    plan.members.push_back("./" + pathBase(*c));
  }
  plan.zip = endsWith(lowerASCII(name), ".zip");
  return plan;
}

Cmd extractCommand(ArchiveKind kind, const std::string& archive, const std::string& dir,
                   const std::string& asUser) {
  Cmd c;
  switch (kind) {
    case ArchiveKind::Zip:
      // -o overwrites existing files without asking, as a prompt would have nobody to answer it.
      c = {"unzip", {"-o", "-q", archive, "-d", dir}};
      break;
    case ArchiveKind::Tar:
      c = {"tar", {"-xf", archive, "-C", dir, "--no-same-owner"}};
      // As root outside a site user's tree tar would otherwise also restore set-id bits.
      if (asUser.empty()) c.args.push_back("--no-same-permissions");
      break;
    default:
      // gunzip writes beside the archive, so dir plays no part here; -k keeps the archive itself.
      c = {"gunzip", {"-k", archive}};
      break;
  }
  return asUserCmd(std::move(c), asUser);
}

Cmd compressCommand(const CompressPlan& plan, const std::string& asUser) {
  Cmd c;
  if (plan.zip) {
    // -y keeps links as links: following one would copy what it names (/etc ...) into the
    // archive. A name starting with "-" would be read as an option.
    std::string name = plan.name.starts_with("-") ? "./" + plan.name : plan.name;
    // zip stores names relative to the current folder, hence the cd. The word after the script
    // becomes $0 and the folder $1; after the shift, "$@" is the archive name followed by the
    // members appended below.
    c = {"bash", {"-c", "cd \"$1\" && shift && zip -rqy \"$@\"", "zenivolta", plan.dir, name}};
  } else {
    c = {"tar", {"-czf", joinPath(plan.dir, plan.name), "-C", plan.dir}};
  }
  c.args.insert(c.args.end(), plan.members.begin(), plan.members.end());
  return asUserCmd(std::move(c), asUser);
}

std::string urlEscape(std::string_view s) {
  std::string out;
  // Works on bytes, so a two-byte UTF-8 letter becomes two escapes: é gives %C3%A9. The unsigned
  // type keeps bytes above 127 from turning negative.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_')
      out += char(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

void sortRows(std::vector<FileStat>& rows) {
  // Each name is lowercased once and paired with its row index. The comparison reads rows through
  // that index, so the rows must stay in place until sorting ends. Names that differ just in case
  // compare equal, and their order is unspecified.
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); i++) keys.emplace_back(toLowerUTF8(rows[i].name), i);
  std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    bool da = rows[a.second].dir, db = rows[b.second].dir;
    if (da != db) return da;
    return a.first < b.first;
  });
  std::vector<FileStat> out;
  out.reserve(rows.size());
  for (auto& k : keys) out.push_back(std::move(rows[k.second]));
  rows = std::move(out);
}

std::string modeText(uint32_t mode) {
  // The mask drops the file type and the set-id and sticky bits, so 0100644 shows as 0644 and
  // 04755 as 0755.
  return fmt::format("{:04o}", mode & 0777);
}

Result<std::string> uploadName(std::string_view filename) {
  // Just the last component is kept, so docs/a.txt is stored as a.txt; the added slash makes the
  // name absolute before cleaning.
  std::string n = pathBase(cleanPath("/" + std::string(filename)));
  if (n == "/" || n == "." || n.find('\0') != std::string::npos)
    return userErr("Неверное имя файла");
  return n;
}

}  // namespace zv
