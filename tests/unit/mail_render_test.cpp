// Whole generated mail files. Debian 12 ships Dovecot 2.3, so the 2.4 dialect is proved here by
// its exact text only; tests/real checks the 2.3 text with doveconf.
#include <gtest/gtest.h>

#include <string>

#include "mail/render.h"

using namespace zv;

namespace {

const std::string kRenderHash = "{BLF-CRYPT}$2b$10$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234";
// The certificate and key paths handed to renderMailFiles. Rendering only puts the names into the
// text, so the files need not exist.
const MailCertPaths kCert{"/etc/zenivolta/mail/server.crt", "/etc/zenivolta/mail/server.key"};

// UID and GID differ here, so a swap would show in the expected text. One box is disabled and has
// its own hash, and one alias points at it; the tables must leave out both. The second domain
// shows that every list is rendered in order.
MailState renderSample() {
  MailState m;
  m.Ready = true;
  m.Hostname = "mail.example.com";
  m.UID = 5000;
  m.GID = 5001;
  m.Domains = {{"example.com", "PK"}, {"example.org", "PK2"}};
  m.Boxes = {{.Address = "info@example.com", .Hash = kRenderHash, .Enabled = true},
             {.Address = "off@example.com", .Hash = kRenderHash + "x", .Enabled = false},
             {.Address = "a@example.org", .Hash = kRenderHash, .Enabled = true}};
  m.Aliases = {{"sales@example.com", "info@example.com"},
               {"old@example.com", "off@example.com"},
               {"b@example.org", "a@example.org"}};
  return m;
}

// The block that adds the submission service, port 587, where encryption and a login are required
// and the sender address must belong to the login. The daemon name ORIGINATING has to match
// MacroList in the OpenDKIM configuration, which is how mail sent through this port is recognised.
const std::string kBlock =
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

}  // namespace

// Several values must agree with the other generated files. Port 8891 is OpenDKIM's socket, and
// the two private/ paths, relative to the Postfix queue directory, are the sockets Dovecot opens
// under /var/spool/postfix.
TEST(MailRender, MainCf) {
  // Logins are off here and switched on only by the submission block, so port 25 offers none. With
  // tempfail, mail is put off and not passed unsigned while OpenDKIM is down. The size limit of
  // 52428800 bytes is 50 MiB.
  EXPECT_EQ(postfixMainCf(renderSample(), {"/c/crt.pem", "/c/key.pem"}),
            "# ZENIVOLTA: managed mail\n"
            "myhostname = mail.example.com\n"
            "mydestination = localhost\n"
            "inet_interfaces = all\n"
            "inet_protocols = ipv4\n"
            "mynetworks = 127.0.0.0/8\n"
            "smtpd_banner = $myhostname ESMTP\n"
            "biff = no\n"
            "append_dot_mydomain = no\n"
            "disable_vrfy_command = yes\n"
            "smtpd_helo_required = yes\n"
            "smtpd_relay_restrictions = permit_mynetworks, permit_sasl_authenticated, "
            "reject_unauth_destination\n"
            "smtpd_recipient_restrictions = reject_non_fqdn_recipient, reject_unlisted_recipient\n"
            "smtpd_reject_unlisted_recipient = yes\n"
            "virtual_mailbox_domains = texthash:/etc/postfix/zenivolta/domains\n"
            "virtual_mailbox_maps = texthash:/etc/postfix/zenivolta/boxes\n"
            "virtual_alias_maps = texthash:/etc/postfix/zenivolta/aliases\n"
            "virtual_transport = lmtp:unix:private/zenivolta-lmtp\n"
            "smtpd_sender_login_maps = texthash:/etc/postfix/zenivolta/senders\n"
            "smtpd_sasl_type = dovecot\n"
            "smtpd_sasl_path = private/zenivolta-auth\n"
            "smtpd_sasl_auth_enable = no\n"
            "smtpd_tls_auth_only = yes\n"
            "smtpd_tls_security_level = may\n"
            "smtpd_tls_cert_file = /c/crt.pem\n"
            "smtpd_tls_key_file = /c/key.pem\n"
            "smtpd_tls_mandatory_protocols = >=TLSv1.2\n"
            "smtp_tls_security_level = may\n"
            "message_size_limit = 52428800\n"
            "mailbox_size_limit = 0\n"
            "smtpd_milters = inet:127.0.0.1:8891\n"
            "non_smtpd_milters = inet:127.0.0.1:8891\n"
            "milter_protocol = 6\n"
            "milter_default_action = tempfail\n");
}

// Shows how the panel's block is kept in a file that the administrator also edits: the old block
// is cut out, everything else stays, and the new one goes to the end.
TEST(MailRender, MasterCf) {
  const std::string stock = "smtp inet n - n - - smtpd\npickup unix n - y 60 1 pickup\n";
  struct Case {
    const char* what;
    std::string in, want;
  };
  // One rule explains all the results: a line feed just before the old block is removed with it,
  // then a line feed and the new block are appended. Text ending in a line feed thus gets a blank
  // line before the block, and text without one does not. For "a", a line feed and an old block,
  // what remains is "a", and the result is "a", one line feed and the new block.
  const std::vector<Case> cases = {
      {"never touched", stock, stock + "\n" + kBlock},
      {"empty", "", "\n" + kBlock},
      {"no final newline", "smtp inet n - n - - smtpd", "smtp inet n - n - - smtpd\n" + kBlock},
      {"block at the end", stock + "\n" + kBlock, stock + "\n" + kBlock},
      // The administrator's lines after an old block stay, and the block moves to the end.
      {"block in the middle",
       stock + "\n# BEGIN ZENIVOLTA SUBMISSION\nold\n# END ZENIVOLTA SUBMISSION\nmine x\n",
       stock + "mine x\n\n" + kBlock},
      {"end marker without newline",
       "a\n# BEGIN ZENIVOLTA SUBMISSION\nold\n# END ZENIVOLTA SUBMISSION", "a\n" + kBlock},
  };
  for (const auto& c : cases) {
    auto r = postfixMasterCf(c.in);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(*r, c.want) << c.what;
    // Applying the same state again changes nothing.
    auto again = postfixMasterCf(*r);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *r) << c.what;
  }
  // One text has a begin marker without an end, the other has the markers in reverse order. In
  // both it is unclear where the block stops, and cutting by guesswork could take the
  // administrator's lines, so the call returns an error.
  for (const std::string& broken :
       std::vector<std::string>{stock + "# BEGIN ZENIVOLTA SUBMISSION\nx\n",
                                "# END ZENIVOLTA SUBMISSION\n# BEGIN ZENIVOLTA SUBMISSION\n"}) {
    auto r = postfixMasterCf(broken);
    ASSERT_FALSE(r) << broken;
    EXPECT_EQ(r.error().text, "Повреждён блок submission");
    EXPECT_TRUE(r.error().isUser());
  }
}

TEST(MailRender, Dovecot23) {
  // The part that both Dovecot dialects share; only the settings before it differ. Port 0 turns
  // off the unencrypted IMAP listener and leaves 993. The sockets belong to the postfix user
  // because Postfix is what connects to them for logins and delivery.
  const std::string tail =
      "\n"
      "protocols = imap lmtp\n"
      "listen = *\n"
      "ssl = required\n"
      "auth_mechanisms = plain login\n"
      "first_valid_uid = 5000\n"
      "mail_uid = 5000\n"
      "mail_gid = 5001\n"
      "namespace inbox {\n"
      " inbox = yes\n"
      " separator = /\n"
      " mailbox Sent {\n"
      "  special_use = \\Sent\n"
      "  auto = subscribe\n"
      " }\n"
      " mailbox Drafts {\n"
      "  special_use = \\Drafts\n"
      "  auto = subscribe\n"
      " }\n"
      " mailbox Trash {\n"
      "  special_use = \\Trash\n"
      "  auto = subscribe\n"
      " }\n"
      "}\n"
      "service imap-login {\n"
      " inet_listener imap {\n"
      "  port = 0\n"
      " }\n"
      " inet_listener imaps {\n"
      "  port = 993\n"
      "  ssl = yes\n"
      " }\n"
      "}\n"
      "service auth {\n"
      " unix_listener /var/spool/postfix/private/zenivolta-auth {\n"
      "  mode = 0660\n"
      "  user = postfix\n"
      "  group = postfix\n"
      " }\n"
      "}\n"
      "service lmtp {\n"
      " unix_listener /var/spool/postfix/private/zenivolta-lmtp {\n"
      "  mode = 0600\n"
      "  user = postfix\n"
      "  group = postfix\n"
      " }\n"
      "}\n"
      "protocol lmtp {\n"
      " postmaster_address = postmaster@mail.example.com\n"
      "}\n";
  MailState m = renderSample();
  // In the 2.3 dialect "<" makes Dovecot read the certificate and key from the files, and one
  // users file serves both password and user lookups.
  EXPECT_EQ(dovecotConfig("/c/crt", "/c/key", m),
            "# ZENIVOLTA: managed mail\n"
            "disable_plaintext_auth = yes\n"
            "ssl_cert = </c/crt\n"
            "ssl_key = </c/key\n"
            "ssl_min_protocol = TLSv1.2\n"
            "mail_location = maildir:~/Maildir\n"
            "passdb {\n"
            " driver = passwd-file\n"
            " args = /etc/dovecot/zenivolta-users\n"
            "}\n"
            "userdb {\n"
            " driver = passwd-file\n"
            " args = /etc/dovecot/zenivolta-users\n"
            "}\n" +
                tail);
  // The same state with just this flag changed, so every difference in the text comes from the
  // dialect.
  m.Dovecot24 = true;
  // Dovecot 2.4 wants its configuration version as the first setting, so these two lines come even
  // before the panel's own comment. The certificate settings take plain paths here, without "<".
  EXPECT_EQ(dovecotConfig("/c/crt", "/c/key", m),
            "dovecot_config_version = 2.4.0\n"
            "dovecot_storage_version = 2.4.0\n"
            "# ZENIVOLTA: managed mail\n"
            "auth_allow_cleartext = no\n"
            "ssl_server_cert_file = /c/crt\n"
            "ssl_server_key_file = /c/key\n"
            "ssl_min_protocol = TLSv1.2\n"
            "mail_driver = maildir\n"
            "mail_path = ~/Maildir\n"
            "passdb passwd-file {\n"
            " passwd_file_path = /etc/dovecot/zenivolta-users\n"
            "}\n"
            "userdb passwd-file {\n"
            " passwd_file_path = /etc/dovecot/zenivolta-users\n"
            "}\n" +
                tail);
}

// The signing table is opened as refile because its entries contain a wildcard, such as
// *@example.com, which a plain file table would not match as a pattern. RequireSafeKeys makes
// OpenDKIM reject keys that others can read, so the key files need their 0600 mode.
TEST(MailRender, OpenDKIMConf) {
  EXPECT_EQ(openDKIMConf(),
            "# ZENIVOLTA: managed mail\n"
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
            "RequireSafeKeys true\n");
}

TEST(MailRender, Tables) {
  auto t = mailTables(renderSample());
  // Checked before the lookups below, because operator[] on a map adds an empty entry for a path
  // that is missing.
  EXPECT_EQ(t.size(), 7u);
  EXPECT_EQ(t["/etc/postfix/zenivolta/domains"], "example.com OK\nexample.org OK\n");
  // The disabled box and the alias pointing at it are absent everywhere.
  EXPECT_EQ(t["/etc/postfix/zenivolta/boxes"], "info@example.com OK\na@example.org OK\n");
  EXPECT_EQ(t["/etc/postfix/zenivolta/aliases"],
            "sales@example.com info@example.com\nb@example.org a@example.org\n");
  // Every enabled box mapped to itself comes before any alias line.
  EXPECT_EQ(t["/etc/postfix/zenivolta/senders"],
            "info@example.com info@example.com\n"
            "a@example.org a@example.org\n"
            "sales@example.com info@example.com\n"
            "b@example.org a@example.org\n");
  // The fields are address, hash, uid, gid, an empty comment, the home directory and two more
  // empty ones. Colons separate them, so one inside a hash would shift the uid and everything
  // after it.
  EXPECT_EQ(t["/etc/dovecot/zenivolta-users"],
            "info@example.com:" + kRenderHash +
                ":5000:5001::/var/vmail/zenivolta/example.com/info::\n"
                "a@example.org:" +
                kRenderHash + ":5000:5001::/var/vmail/zenivolta/example.org/a::\n");
  // Each line gives a key name, then the domain, the selector "zeni" and the private key's path.
  // The signing table refers to the key by that first name, so both tables must build it the same
  // way.
  EXPECT_EQ(t["/etc/opendkim/zenivolta/key.table"],
            "zeni.example.com example.com:zeni:/etc/opendkim/zenivolta/keys/example.com.key\n"
            "zeni.example.org example.org:zeni:/etc/opendkim/zenivolta/keys/example.org.key\n");
  EXPECT_EQ(t["/etc/opendkim/zenivolta/sign.table"],
            "*@example.com zeni.example.com\n*@example.org zeni.example.org\n");

  // Re-enabling the box brings its lines back.
  MailState m = renderSample();
  m.Boxes[1].Enabled = true;
  auto back = mailTables(m);
  EXPECT_NE(back["/etc/postfix/zenivolta/boxes"].find("off@example.com OK\n"), std::string::npos);
  EXPECT_NE(back["/etc/postfix/zenivolta/aliases"].find("old@example.com off@example.com\n"),
            std::string::npos);
  EXPECT_NE(back["/etc/dovecot/zenivolta-users"].find("off@example.com:"), std::string::npos);
}

// With no domains, boxes or aliases all eleven files are still produced. The tables come out empty
// and are not skipped, so writing them clears entries left from an earlier state.
TEST(MailRender, EmptyStateStillGivesCompleteFiles) {
  MailState m = renderSample();
  m.Domains.clear();
  m.Boxes.clear();
  m.Aliases.clear();
  auto files = renderMailFiles(m, kCert, kDemoMasterCf);
  ASSERT_TRUE(files);
  EXPECT_EQ(files->size(), 11u);
  for (const auto& [path, text] : *files) {
    // Picks out the seven table files, which hold only data and must be empty here. The other four
    // are configuration files and must carry the panel's marker text.
    bool table = path.starts_with("/etc/postfix/zenivolta/") ||
                 path.starts_with("/etc/opendkim/zenivolta/") ||
                 path == "/etc/dovecot/zenivolta-users";
    if (table)
      EXPECT_EQ(text, "") << path;
    else
      EXPECT_TRUE(text.find("ZENIVOLTA") != std::string::npos) << path;
  }
  // The submission block does not depend on there being any mailboxes; it is added after the given
  // master.cf text as usual.
  EXPECT_EQ(files->at("/etc/postfix/master.cf"), std::string(kDemoMasterCf) + "\n" + kBlock);
  // The third argument is the current master.cf. A begin marker without an end makes the whole
  // render fail, so the caller gets no partial set of files.
  EXPECT_FALSE(renderMailFiles(m, kCert, "# BEGIN ZENIVOLTA SUBMISSION\n"));
}
