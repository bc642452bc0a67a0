/*
 * Turns the mail state into the text of the Postfix, Dovecot and OpenDKIM files, returned as a map
 * from path to content; nothing is read from or written to disk. The existing master.cf text is
 * reworked first because that step can fail; then the lookup tables are built and the four
 * configuration files join them in the same map. Several values must agree between the texts: the
 * auth and LMTP socket names in main.cf match the Dovecot listeners, and the milter port matches
 * the OpenDKIM socket. Disabled mailboxes are left out of the tables, along with the aliases that
 * point at them.
 */
#include "mail/render.h"

#include <set>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "mail/model.h"

namespace zv {

namespace {

constexpr const char* kManaged = "# ZENIVOLTA: managed mail\n";
// These two markers must stay equal to the first and last lines of kSubmissionBlock.
// postfixMasterCf finds the old block by them, so changing one side alone would leave the old
// block in place and append a second one.
constexpr std::string_view kBegin = "# BEGIN ZENIVOLTA SUBMISSION";
constexpr std::string_view kEnd = "# END ZENIVOLTA SUBMISSION";

// The leading spaces matter: in master.cf an indented line continues the service line above it.
// The -o options override main.cf for this service only, so login is off and TLS optional on port
// 25 but both are required here. The ORIGINATING name must match MacroList in openDKIMConf, which
// selects this mail for signing.
constexpr const char* kSubmissionBlock =
    "# BEGIN ZENIVOLTA SUBMISSION\n"
    "submission inet n - n - - smtpd\n"
    "  -o syslog_name=postfix/submission\n"
    "  -o smtpd_tls_security_level=encrypt\n"
    "  -o smtpd_sasl_auth_enable=yes\n"
    "  -o smtpd_recipient_restrictions=permit_sasl_authenticated,reject\n"
    "  -o smtpd_relay_restrictions=permit_sasl_authenticated,reject\n"
    "  -o smtpd_sender_restrictions=reject_authenticated_sender_login_mismatch\n"
    "  -o milter_macro_daemon_name=ORIGINATING\n"
    "# END ZENIVOLTA SUBMISSION\n";

// Enabled mailboxes, and the aliases that point at one of them: the disabled ones do not exist
// for the mail server.
std::set<std::string> enabledBoxes(const MailState& m) {
  // An alias is looked up here by its target, so an alias that points at another alias, or at an
  // address outside the panel, finds nothing and is dropped by mailTables.
  std::set<std::string> out;
  for (const auto& b : m.Boxes)
    if (b.Enabled) out.insert(b.Address);
  return out;
}

}  // namespace

std::string postfixMainCf(const MailState& m, const MailCertPaths& cert) {
  // A vector of pairs keeps the written order in the output. The texthash type reads plain text
  // files, so no postmap run is needed after a table changes, but Postfix must be reloaded to see
  // the change. The size limit is in bytes, 50 * 1024 * 1024 = 52428800, and a mailbox limit of 0
  // means none. With tempfail, mail is deferred while the milter is down instead of leaving
  // unsigned.
  const std::vector<std::pair<const char*, std::string>> settings = {
      {"myhostname", m.Hostname},
      {"mydestination", "localhost"},
      {"inet_interfaces", "all"},
      {"inet_protocols", "ipv4"},
      {"mynetworks", "127.0.0.0/8"},
      {"smtpd_banner", "$myhostname ESMTP"},
      {"biff", "no"},
      {"append_dot_mydomain", "no"},
      {"disable_vrfy_command", "yes"},
      {"smtpd_helo_required", "yes"},
      {"smtpd_relay_restrictions",
       "permit_mynetworks, permit_sasl_authenticated, reject_unauth_destination"},
      {"smtpd_recipient_restrictions", "reject_non_fqdn_recipient, reject_unlisted_recipient"},
      {"smtpd_reject_unlisted_recipient", "yes"},
      {"virtual_mailbox_domains", std::string("texthash:") + kMailDomainsMap},
      {"virtual_mailbox_maps", std::string("texthash:") + kMailBoxesMap},
      {"virtual_alias_maps", std::string("texthash:") + kMailAliasesMap},
      {"virtual_transport", "lmtp:unix:private/zenivolta-lmtp"},
      {"smtpd_sender_login_maps", std::string("texthash:") + kMailSendersMap},
      {"smtpd_sasl_type", "dovecot"},
      {"smtpd_sasl_path", "private/zenivolta-auth"},
      {"smtpd_sasl_auth_enable", "no"},
      {"smtpd_tls_auth_only", "yes"},
      {"smtpd_tls_security_level", "may"},
      {"smtpd_tls_cert_file", cert.crt},
      {"smtpd_tls_key_file", cert.key},
      {"smtpd_tls_mandatory_protocols", ">=TLSv1.2"},
      {"smtp_tls_security_level", "may"},
      {"message_size_limit", "52428800"},
      {"mailbox_size_limit", "0"},
      {"smtpd_milters", "inet:127.0.0.1:8891"},
      {"non_smtpd_milters", "inet:127.0.0.1:8891"},
      {"milter_protocol", "6"},
      {"milter_default_action", "tempfail"},
  };
  std::string out = kManaged;
  for (const auto& [name, value] : settings) out += fmt::format("{} = {}\n", name, value);
  return out;
}

// Cuts out the old block, if there is one, and appends the current one at the end; text outside
// the markers is kept.
Result<std::string> postfixMasterCf(std::string_view current) {
  std::string text(current);
  if (size_t begin = text.find(kBegin); begin != std::string::npos) {
    // The end marker is searched from the begin marker onwards, so an earlier stray one is not
    // paired with it. Without an end the extent of the block is unknown, and an error is returned
    // instead of cutting too much.
    size_t end = text.find(kEnd, begin);
    if (end == std::string::npos) return userErr("Повреждён блок submission");
    size_t stop = text.find('\n', end);
    // The cut includes the line break after the end marker, or runs to the end of the text when
    // the marker is on an unterminated last line.
    stop = stop == std::string::npos ? text.size() : stop + 1;
    // Takes back the line break that the return statement puts before the block, so repeated
    // rendering does not add blank lines. "A\n" becomes "A\n\n# BEGIN..."; next time begin moves
    // from 3 to 2, the cut leaves "A\n", and the result is the same text.
    if (begin > 0 && text[begin - 1] == '\n') --begin;
    text.erase(begin, stop - begin);
  }
  return text + "\n" + kSubmissionBlock;
}

// Dovecot 2.4 renamed many settings, so the head comes in two forms; the tail is written in syntax
// shared by both.
std::string dovecotConfig(const std::string& crt, const std::string& key, const MailState& m) {
  std::string head;
  if (m.Dovecot24) {
    // Dovecot 2.4 wants the config version as the first setting, which is why the managed line
    // comes after it here. Doubled braces are how fmt writes a literal brace.
    head = fmt::format(
        "dovecot_config_version = 2.4.0\n"
        "dovecot_storage_version = 2.4.0\n"
        "{}"
        "auth_allow_cleartext = no\n"
        "ssl_server_cert_file = {}\n"
        "ssl_server_key_file = {}\n"
        "ssl_min_protocol = TLSv1.2\n"
        "mail_driver = maildir\n"
        "mail_path = ~/Maildir\n"
        "passdb passwd-file {{\n"
        " passwd_file_path = {}\n"
        "}}\n"
        "userdb passwd-file {{\n"
        " passwd_file_path = {}\n"
        "}}\n",
        kManaged, crt, key, kDovecotUsers, kDovecotUsers);
  } else {
    // In the 2.3 syntax the "<" before a path makes Dovecot take the value from that file; without
    // it the path itself would be read as the certificate.
    head = fmt::format(
        "{}"
        "disable_plaintext_auth = yes\n"
        "ssl_cert = <{}\n"
        "ssl_key = <{}\n"
        "ssl_min_protocol = TLSv1.2\n"
        "mail_location = maildir:~/Maildir\n"
        "passdb {{\n"
        " driver = passwd-file\n"
        " args = {}\n"
        "}}\n"
        "userdb {{\n"
        " driver = passwd-file\n"
        " args = {}\n"
        "}}\n",
        kManaged, crt, key, kDovecotUsers, kDovecotUsers);
  }
  // For "Sent" this gives special_use = \Sent, which lets mail clients recognise the folder; auto
  // = subscribe creates it and subscribes the user to it.
  std::string mailboxes;
  for (const char* name : {"Sent", "Drafts", "Trash"})
    mailboxes += fmt::format(
        " mailbox {0} {{\n"
        "  special_use = \\{0}\n"
        "  auto = subscribe\n"
        " }}\n",
        name);
  // Port 0 switches off the unencrypted IMAP listener, leaving 993. The sockets lie in the Postfix
  // spool because main.cf names them relative to it, and belong to postfix so that it can connect.
  // first_valid_uid is lowered to the mail user's id, since system accounts can fall below
  // Dovecot's default minimum.
  const std::string tail = fmt::format(
      "\n"
      "protocols = imap lmtp\n"
      "listen = *\n"
      "ssl = required\n"
      "auth_mechanisms = plain login\n"
      "first_valid_uid = {0}\n"
      "mail_uid = {0}\n"
      "mail_gid = {1}\n"
      "namespace inbox {{\n"
      " inbox = yes\n"
      " separator = /\n"
      "{2}"
      "}}\n"
      "service imap-login {{\n"
      " inet_listener imap {{\n"
      "  port = 0\n"
      " }}\n"
      " inet_listener imaps {{\n"
      "  port = 993\n"
      "  ssl = yes\n"
      " }}\n"
      "}}\n"
      "service auth {{\n"
      " unix_listener /var/spool/postfix/private/zenivolta-auth {{\n"
      "  mode = 0660\n"
      "  user = postfix\n"
      "  group = postfix\n"
      " }}\n"
      "}}\n"
      "service lmtp {{\n"
      " unix_listener /var/spool/postfix/private/zenivolta-lmtp {{\n"
      "  mode = 0600\n"
      "  user = postfix\n"
      "  group = postfix\n"
      " }}\n"
      "}}\n"
      "protocol lmtp {{\n"
      " postmaster_address = postmaster@{3}\n"
      "}}\n",
      m.UID, m.GID, mailboxes, m.Hostname);
  return head + tail;
}

// The two table paths repeat kDKIMKeyTable and kDKIMSignTable as literals and must change with
// them. The refile type is needed for the "*@domain" patterns in the signing table.
std::string openDKIMConf() {
  return std::string(kManaged) +
         "Syslog yes\n"
         "UMask 007\n"
         "UserID opendkim\n"
         "Mode sv\n"
         "Canonicalization relaxed/simple\n"
         "Socket inet:8891@127.0.0.1\n"
         "PidFile /run/opendkim/opendkim.pid\n"
         "KeyTable file:/etc/opendkim/zenivolta/key.table\n"
         "SigningTable refile:/etc/opendkim/zenivolta/sign.table\n"
         "InternalHosts 127.0.0.1\n"
         "MacroList daemon_name=ORIGINATING\n"
         "RequireSafeKeys true\n";
}

// Every path is present in the result even when its text is empty, so removing the last mailbox
// yields empty tables and not missing entries.
std::map<std::string, std::string> mailTables(const MailState& m) {
  const auto enabled = enabledBoxes(m);
  std::string domains, boxes, aliases, senders, users, keys, signs;
  for (const auto& d : m.Domains) {
    domains += d.Name + " OK\n";
    // The first column is the name that the signing table refers to. With selector "sel" and
    // domain example.com it is "sel.example.com", and the line below must build the same name or
    // the key is not found.
    keys += fmt::format("{0}.{1} {1}:{0}:{2}\n", kDKIMSelector, d.Name, dkimKeyPath(d.Name));
    signs += fmt::format("*@{1} {0}.{1}\n", kDKIMSelector, d.Name);
  }
  for (const auto& b : m.Boxes) {
    if (!b.Enabled) continue;
    boxes += b.Address + " OK\n";
    // Maps a sender address to the login that may use it, which the submission service enforces: a
    // mailbox may send as itself, and below, as each alias that points at it.
    senders += b.Address + " " + b.Address + "\n";
    // The fields are user, hash, uid, gid, comment, home, shell and extras; the comment, shell and
    // extras stay empty, but their colons keep the home in its place.
    users +=
        fmt::format("{}:{}:{}:{}::{}::\n", b.Address, b.Hash, m.UID, m.GID, mailHome(b.Address));
  }
  for (const auto& a : m.Aliases) {
    if (!enabled.contains(a.Target)) continue;
    aliases += a.Address + " " + a.Target + "\n";
    senders += a.Address + " " + a.Target + "\n";
  }
  return {
      {kMailDomainsMap, domains}, {kMailBoxesMap, boxes}, {kMailAliasesMap, aliases},
      {kMailSendersMap, senders}, {kDovecotUsers, users}, {kDKIMKeyTable, keys},
      {kDKIMSignTable, signs},
  };
}

Result<std::map<std::string, std::string>> renderMailFiles(const MailState& m,
                                                           const MailCertPaths& cert,
                                                           std::string_view currentMaster) {
  // Done before the rest, so a damaged block stops the render and no partial set of files is
  // returned.
  auto master = postfixMasterCf(currentMaster);
  if (!master) return std::unexpected(master.error());
  auto files = mailTables(m);
  files[kPostfixMain] = postfixMainCf(m, cert);
  files[kPostfixMaster] = *master;
  files[kDovecotConf] = dovecotConfig(cert.crt, cert.key, m);
  files[kOpenDKIMConf] = openDKIMConf();
  return files;
}

}  // namespace zv
