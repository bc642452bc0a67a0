#include "mail/model.h"

#include <algorithm>
#include <set>

#include <re2/re2.h>

#include "core/names.h"

namespace zv {

namespace {

constexpr const char* kAddressMsg =
    "Адрес вида name@example.com; имя — латиница, цифры, точка, +, - или _";

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : char(c); });
  return out;
}

bool normalised(const std::string& address) {
  auto a = mailAddress(address);
  return a && *a == address;
}

}  // namespace

Result<std::string> mailAddress(std::string_view text) {
  static const RE2 localRe(R"(^[a-z0-9](?:[a-z0-9._+\-]{0,62}[a-z0-9])?$)");
  const std::string s = lower(trim(text));
  const size_t at = s.find('@');
  if (at == std::string::npos || s.find('@', at + 1) != std::string::npos)
    return userErr("{}", kAddressMsg);
  const std::string local = s.substr(0, at);
  if (!RE2::FullMatch(local, localRe) || local.find("..") != std::string::npos)
    return userErr("{}", kAddressMsg);
  auto domain = toASCII(s.substr(at + 1));
  if (!domain) return std::unexpected(domain.error());
  // A mailbox address is also an e-mail address by the panel's one rule (the stricter local
  // part above makes this hold; the check keeps the two rules from drifting apart).
  std::string address = local + "@" + *domain;
  if (!validEmail(address)) return userErr("{}", kAddressMsg);
  return address;
}

std::string mailDomainOf(const std::string& address) {
  const size_t at = address.rfind('@');
  return at == std::string::npos ? std::string() : address.substr(at + 1);
}

std::string mailHome(const std::string& address) {
  const size_t at = address.rfind('@');
  return std::string(kMailStore) + "/" + address.substr(at + 1) + "/" + address.substr(0, at);
}

std::string dkimKeyPath(const std::string& domain) {
  return kDKIMKeyDir + domain + ".key";
}

Status checkMailState(const MailState& m) {
  std::set<std::string> domains;
  for (const auto& d : m.Domains) {
    auto a = toASCII(d.Name);
    if (!a || *a != d.Name) return userErr("Неверный почтовый домен");
    domains.insert(d.Name);
  }
  for (const auto& a : m.Aliases)
    if (!normalised(a.Address) || !normalised(a.Target))
      return userErr("Неверный адрес псевдонима");

  std::set<std::string> seen, boxes;
  for (const auto& b : m.Boxes) {
    if (!normalised(b.Address)) return userErr("Неверный адрес ящика");
    if (!seen.insert(b.Address).second) return userErr("Адрес уже занят");
    if (!domains.contains(mailDomainOf(b.Address)))
      return userErr("Сначала добавьте почтовый домен");
    // The hash is a field of Dovecot's users file: anything but the one form could add fields.
    if (!validBoxHash(b.Hash)) return userErr("Неверный хеш пароля ящика {}", b.Address);
    boxes.insert(b.Address);
  }
  for (const auto& a : m.Aliases) {
    if (!seen.insert(a.Address).second) return userErr("Адрес уже занят");
    if (!domains.contains(mailDomainOf(a.Address)))
      return userErr("Сначала добавьте почтовый домен");
    if (!boxes.contains(a.Target))
      return userErr("Псевдоним должен указывать на существующий ящик панели");
  }
  // Dovecot and the users file would otherwise hand the mail store to root.
  if (m.UID < 1 || m.GID < 1) return userErr("Почта не может работать от root");
  return {};
}

MailState cloneMail(const MailState& m) {
  return m;  // every list is held by value
}

Status checkMailPassword(std::string_view password) {
  if (password.size() < kMailPassMin || password.size() > kMailPassMax)
    return userErr("Пароль: от 12 до 72 байт");
  // bcrypt reads up to the first NUL: the rest would silently stop mattering.
  if (password.find('\0') != std::string_view::npos)
    return userErr("Пароль не может содержать нулевой байт");
  return {};
}

bool validBoxHash(std::string_view hash) {
  static const RE2 re(R"(^\{BLF-CRYPT\}\$2[aby]\$\d\d\$[./A-Za-z0-9]{53}$)");
  return RE2::FullMatch(hash, re);
}

bool safeMailPath(std::string_view path) {
  static const RE2 re(R"(^/[A-Za-z0-9._/@+\-]+$)");
  return RE2::FullMatch(path, re);
}

}  // namespace zv
