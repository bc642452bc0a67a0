// The site form and the rules its values must follow. Pure except for the IDNA conversion.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "core/error.h"
#include "core/names.h"  // validEmail
#include "core/state.h"

namespace zv {

// The site form as the console sends it.
struct SiteIn {
  std::string Domain;
  std::string Aliases;
  std::string User;
  std::string Root;
  std::string Mode;
  std::string Backend;
  std::string PHP;
  std::string Index;
  bool RedirectHTTPS = false;
  std::string WWWRedirect;
  bool Gzip = false;
  std::string StaticExpires;
  int64_t MaxBody = 0;
  std::string ProxyTo;
  bool TryIndex = false;
  std::string SSL;
  bool AddWWW = false;
  bool AutoSSL = false;
  bool CreateZone = false;
  std::string Email;
  bool Edit = false;
};
BOOST_DESCRIBE_STRUCT(SiteIn, (),
                      (Domain, Aliases, User, Root, Mode, Backend, PHP, Index, RedirectHTTPS,
                       WWWRedirect, Gzip, StaticExpires, MaxBody, ProxyTo, TryIndex, SSL, AddWWW,
                       AutoSSL, CreateZone, Email, Edit))

inline constexpr const char* kDefaultIndex = "index.php index.html index.htm";

// The site form after the checks that need no state: the domain in ASCII form, the closed sets
// as their enums (a back end only for a PHP site), the numbers and short texts normalised.
struct SiteForm {
  std::string Domain;
  std::string User;
  std::string Root;
  SiteMode Mode = SiteMode::php;
  WebBackend Backend = WebBackend::none;
  std::string PHP;
  std::string Index;
  bool RedirectHTTPS = false;
  WWWMode WWWRedirect = WWWMode::none;
  bool Gzip = false;
  std::string StaticExpires;
  int64_t MaxBody = 0;
  std::string ProxyTo;
  bool TryIndex = false;
  std::string SSL;
  bool AutoSSL = false;
  bool CreateZone = false;
  std::string Email;
  bool Edit = false;
};
BOOST_DESCRIBE_STRUCT(SiteForm, (),
                      (Domain, User, Root, Mode, Backend, PHP, Index, RedirectHTTPS, WWWRedirect,
                       Gzip, StaticExpires, MaxBody, ProxyTo, TryIndex, SSL, AutoSSL, CreateZone,
                       Email, Edit))

// Checks and types the form; `aliases` gets the aliases in ASCII form. Errors are the user's
// messages.
Result<SiteForm> normalizeForm(const SiteIn& form, std::vector<std::string>& aliases);
// The one place the form's settings reach a site record, new or edited. Domain, owner, folder,
// creation time and suspension are not the form's to set: the caller decides them.
void applyForm(Site& site, const SiteForm& form, const std::vector<std::string>& aliases);

// Pieces of the alias text, split at blanks, commas and line feeds.
std::vector<std::string> splitAliases(const std::string& text);
int64_t normMaxBody(int64_t mb);
std::string normIndex(const std::string& index);
Result<std::string> normExpires(const std::string& expires);
WWWMode normWWW(const std::string& w);  // none for anything outside the set
bool validProxyTo(const std::string& target);
bool validUserName(const std::string& name);

// A document root that would change the meaning of a configuration line it is written into.
bool rootUnsafe(const std::string& root);
inline constexpr const char* kRootUnsafeMsg =
    "Путь папки сайта не должен содержать пробелы и специальные символы конфигурации";
inline constexpr const char* kOLSRootMsg =
    "Путь OpenLiteSpeed не должен содержать пробелы и специальные символы конфигурации";
inline constexpr const char* kUserNameMsg =
    "Имя пользователя: латиница в нижнем регистре, цифры и _, до 32 символов, начинается с "
    "буквы";

// The uid in the output of "id NAME" ("uid=1001(shop) gid=..."); none when it holds no uid.
std::optional<int64_t> uidFromId(std::string_view idOutput);
// An account of the system itself: below the first uid of ordinary users, or "nobody".
bool systemUid(int64_t uid);
inline constexpr const char* kSystemUserMsg =
    "Пользователь {} — системная учётная запись сервера и не может быть владельцем сайта. "
    "Укажите другое имя";

// The user-name base of a domain and the first free candidate; `taken` says whether a name is
// already used (by a site owner record or a system user).
std::string userBase(const std::string& domain);
std::string firstFreeUser(const std::string& base,
                          const std::function<bool(const std::string&)>& taken);

}  // namespace zv
