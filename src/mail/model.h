// The rules of the mail records: addresses, homes, the whole-state check. Pure except for the
// IDNA conversion of domains.
#pragma once
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/state.h"

namespace zv {

inline constexpr const char* kMailStore = "/var/vmail/zenivolta";
inline constexpr const char* kMailUser = "zenimail";
inline constexpr const char* kMailSelfCrt = "/etc/zenivolta/mail/server.crt";
inline constexpr const char* kMailSelfKey = "/etc/zenivolta/mail/server.key";
inline constexpr const char* kDKIMKeyDir = "/etc/opendkim/zenivolta/keys/";
inline constexpr const char* kDKIMSelector = "zeni";
inline constexpr size_t kMailPassMin = 12;
inline constexpr size_t kMailPassMax = 72;  // bcrypt ignores what follows

// Trimmed, lower-cased local@domain with the domain in ASCII form; the local part is 1-64 of
// [a-z0-9._+-], starting and ending with a letter or digit, without "..".
Result<std::string> mailAddress(std::string_view text);
// "/var/vmail/zenivolta/<domain>/<local>" of a validated address.
std::string mailHome(const std::string& address);
// The part after the "@" (empty when there is none).
std::string mailDomainOf(const std::string& address);
std::string dkimKeyPath(const std::string& domain);

// The whole state's rules, in a fixed order, the first failure as a user error.
Status checkMailState(const MailState& m);
// A deep copy whose lists share nothing with the source.
MailState cloneMail(const MailState& m);

// The length rule of a mailbox password (bytes) and the NUL that bcrypt would cut it at.
Status checkMailPassword(std::string_view password);
// "{BLF-CRYPT}" and a bcrypt hash: the only form a users-file line may carry.
bool validBoxHash(std::string_view hash);
// A certificate path that can stand in main.cf and after Dovecot's "<" as one plain value.
bool safeMailPath(std::string_view path);

}  // namespace zv
