// The mail configuration files as text, generated whole from the mail state. Pure: values in,
// text out; the certificate paths and the current master.cf arrive from the caller.
#pragma once
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/state.h"

namespace zv {

inline constexpr const char* kPostfixMain = "/etc/postfix/main.cf";
inline constexpr const char* kPostfixMaster = "/etc/postfix/master.cf";
inline constexpr const char* kDovecotConf = "/etc/dovecot/dovecot.conf";
inline constexpr const char* kOpenDKIMConf = "/etc/opendkim.conf";
inline constexpr const char* kMailDomainsMap = "/etc/postfix/zenivolta/domains";
inline constexpr const char* kMailBoxesMap = "/etc/postfix/zenivolta/boxes";
inline constexpr const char* kMailAliasesMap = "/etc/postfix/zenivolta/aliases";
inline constexpr const char* kMailSendersMap = "/etc/postfix/zenivolta/senders";
inline constexpr const char* kDovecotUsers = "/etc/dovecot/zenivolta-users";
inline constexpr const char* kDKIMKeyTable = "/etc/opendkim/zenivolta/key.table";
inline constexpr const char* kDKIMSignTable = "/etc/opendkim/zenivolta/sign.table";
// What master.cf holds before Postfix is installed, as the demo shows it.
inline constexpr const char* kDemoMasterCf = "smtp inet n - n - - smtpd\n";

struct MailCertPaths {
  std::string crt;
  std::string key;
};

std::string postfixMainCf(const MailState& m, const MailCertPaths& cert);
// The current master.cf with the panel's submission block replaced (or appended).
Result<std::string> postfixMasterCf(std::string_view current);
std::string dovecotConfig(const std::string& crt, const std::string& key, const MailState& m);
std::string openDKIMConf();
// The four Postfix tables, the Dovecot users file and the two OpenDKIM tables.
std::map<std::string, std::string> mailTables(const MailState& m);

// The eleven files of a state that passed checkMailState.
Result<std::map<std::string, std::string>> renderMailFiles(const MailState& m,
                                                           const MailCertPaths& cert,
                                                           std::string_view currentMaster);

}  // namespace zv
