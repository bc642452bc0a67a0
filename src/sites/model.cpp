/*
 * Turns the raw site form into checked values and carries them into a site record. normalizeForm
 * runs the small norm and valid helpers over a SiteIn; a bad value is either replaced by a default
 * or ends the check with a message for the user. The resulting SiteForm and the separate alias
 * list then go to applyForm. The last functions work on system accounts: they read a uid from
 * command output and derive a user name from a domain. Nothing here reads or changes the saved
 * state.
 */
#include "sites/model.h"

#include <algorithm>

#include <re2/re2.h>

#include "core/names.h"
#include "core/phpnames.h"

namespace zv {

// Runs of separators give no empty pieces, so "a.ru, b.ru" yields two names.
std::vector<std::string> splitAliases(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ' ' || c == ',' || c == '\n' || c == '\t' || c == '\r') {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Out-of-range values are not clamped to the nearest limit: 0 and 10241 both become 64.
int64_t normMaxBody(int64_t mb) {
  return mb >= 1 && mb <= 10240 ? mb : 64;
}

std::string normIndex(const std::string& index) {
  static const RE2 re("^[a-zA-Z0-9_. -]+$");
  return RE2::FullMatch(index, re) ? index : kDefaultIndex;
}

Result<std::string> normExpires(const std::string& expires) {
  static const RE2 re(R"(^\d{1,4}[hdmy]$)");
  // Empty is accepted and stays empty; "30d" passes, "30s" and "12345d" do not.
  if (expires.empty() || RE2::FullMatch(expires, re)) return expires;
  return userErr("Срок кэша статики вида 30d");
}

WWWMode normWWW(const std::string& w) {
  return enumFrom<WWWMode>(w).value_or(WWWMode::none);
}

bool validProxyTo(const std::string& target) {
  static const RE2 re(R"(^https?://[a-zA-Z0-9.\-\[\]:]+(/[^\s;{}]*)?$)");
  // The target stands unquoted in "proxy_pass ...;": a trailing backslash would escape the ";",
  // a quote or "$" would start a string or a variable, a control character ends the line.
  if (hasControl(target) || target.find_first_of("\\\"'$") != std::string::npos) return false;
  return RE2::FullMatch(target, re);
}

bool validUserName(const std::string& name) {
  // One letter plus up to 31 more characters gives the limit of 32 stated in kUserNameMsg.
  static const RE2 re("^[a-z][a-z0-9_]{0,31}$");
  return RE2::FullMatch(name, re);
}

bool rootUnsafe(const std::string& root) {
  return hasControl(root) || root.find_first_of(" {};#\"'\\$") != std::string::npos;
}

Result<SiteForm> normalizeForm(const SiteIn& in, std::vector<std::string>& aliases) {
  SiteForm f;
  auto domain = toASCII(in.Domain);
  if (!domain) return std::unexpected(domain.error());
  f.Domain = *domain;

  std::vector<std::string> names;
  for (const auto& piece : splitAliases(in.Aliases)) {
    auto a = toASCII(piece);
    if (!a) return std::unexpected(a.error());
    if (*a != f.Domain) names.push_back(*a);
  }
  if (in.AddWWW && !f.Domain.starts_with("www.")) names.insert(names.begin(), "www." + f.Domain);
  // The output list is touched only once every alias has converted; a later error leaves it
  // already filled.
  aliases.clear();
  for (auto& n : names)
    if (std::find(aliases.begin(), aliases.end(), n) == aliases.end()) aliases.push_back(n);

  // "" is the form's way of saying "php"; the enum's own table has no empty name for it.
  auto mode = in.Mode.empty() ? SiteMode::php : enumFrom<SiteMode>(in.Mode);
  if (!mode) return userErr("Неверный режим сайта");
  f.Mode = *mode;
  f.PHP = in.PHP;
  f.ProxyTo = in.ProxyTo;
  if (f.Mode == SiteMode::proxy && !validProxyTo(f.ProxyTo))
    return userErr("Адрес проксирования вида http://127.0.0.1:3000");
  // Clearing the version here also makes the check below pass for a files site.
  if (f.Mode == SiteMode::files) f.PHP.clear();
  // The version names a pool directory and a service, also when a proxy site keeps it.
  if (!f.PHP.empty() &&
      std::find(phpVersions.begin(), phpVersions.end(), f.PHP) == phpVersions.end())
    return userErr("Неизвестная версия PHP {}", f.PHP);

  f.MaxBody = normMaxBody(in.MaxBody);
  f.Index = normIndex(in.Index);
  auto exp = normExpires(in.StaticExpires);
  if (!exp) return std::unexpected(exp.error());
  f.StaticExpires = *exp;
  f.WWWRedirect = normWWW(in.WWWRedirect);
  // Only a PHP site has a back end; the others keep none whatever the form said.
  const auto backend = enumFrom<WebBackend>(in.Backend);
  if (f.Mode == SiteMode::php && !backend) return userErr("Неизвестный веб-сервер");
  if (f.Mode == SiteMode::php) f.Backend = *backend;
  // The root lands in configuration lines as it stands; refuse it before anything is created.
  f.Root = in.Root;
  // Backend must be set by now, since it picks the message.
  if (!f.Root.empty() && rootUnsafe(f.Root)) {
    if (f.Backend == WebBackend::openlitespeed) return userErr("{}", kOLSRootMsg);
    return userErr("{}", kRootUnsafeMsg);
  }
  f.User = in.User;
  f.RedirectHTTPS = in.RedirectHTTPS;
  f.Gzip = in.Gzip;
  f.TryIndex = in.TryIndex;
  f.SSL = in.SSL;
  f.AutoSSL = in.AutoSSL;
  f.CreateZone = in.CreateZone;
  f.Email = in.Email;
  f.Edit = in.Edit;
  return f;
}

void applyForm(Site& site, const SiteForm& f, const std::vector<std::string>& aliases) {
  // The list is replaced, not merged, so aliases missing from the form are dropped.
  site.Aliases = aliases;
  site.Mode = f.Mode;
  site.PHP = f.PHP;
  site.Index = f.Index;
  site.Backend = f.Backend;
  site.RedirectHTTPS = f.RedirectHTTPS;
  site.WWWRedirect = f.WWWRedirect;
  site.Gzip = f.Gzip;
  site.StaticExpires = f.StaticExpires;
  site.MaxBody = f.MaxBody;
  site.ProxyTo = f.ProxyTo;
  site.TryIndex = f.TryIndex;
  site.SSL = f.SSL;
  site.AutoSSL = f.AutoSSL;
}

std::optional<int64_t> uidFromId(std::string_view out) {
  auto at = out.find("uid=");
  if (at == std::string_view::npos) return std::nullopt;
  size_t i = at + 4;
  int64_t uid = 0;
  size_t digits = 0;
  // Stops at the first non-digit, so "uid=1001(shop)" gives 1001; the cap of 12 digits keeps the
  // sum within int64_t.
  for (; i < out.size() && out[i] >= '0' && out[i] <= '9' && digits < 12; ++i, ++digits)
    uid = uid * 10 + (out[i] - '0');
  if (digits == 0) return std::nullopt;
  return uid;
}

bool systemUid(int64_t uid) {
  return uid < 1000 || uid == 65534;
}

std::string userBase(const std::string& domain) {
  std::string d = domain;
  if (d.starts_with("www.")) d = d.substr(4);
  d = d.substr(0, d.find('.'));
  if (d.starts_with("xn--")) d = "site";
  std::string b;
  for (char c : d)
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) b += c;
  if (b.empty() || !(b[0] >= 'a' && b[0] <= 'z')) b = "u" + b;
  if (b.size() > 16) b.resize(16);
  return b;
}

std::string firstFreeUser(const std::string& base,
                          const std::function<bool(const std::string&)>& taken) {
  if (!taken(base)) return base;
  // Tries shop, shop2, shop3 and so on; it returns only when taken says false for some candidate.
  for (int i = 2;; ++i) {
    std::string c = base + std::to_string(i);
    if (!taken(c)) return c;
  }
}

}  // namespace zv
