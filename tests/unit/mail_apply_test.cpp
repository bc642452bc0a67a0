// The mail apply, the change cycle and the setup job against a scratch root, with a runner that
// records every command instead of starting it.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "mail/apply.h"
#include "mail/dkim.h"
#include "mail/model.h"
#include "mail/render.h"
#include "mail/setup.h"
#include "unit/certs_fixture.h"

using namespace zv;
using namespace zv::testing;
namespace fs = std::filesystem;

namespace {

// A hash in the form applyMail accepts. It holds no colon or line feed, because the Dovecot users
// file keeps one box per line with colons between its fields.
const std::string kHash = "{BLF-CRYPT}$2b$10$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234";

// Builds what the runner returns for a command that exited with status 1. The output goes into
// both out and the error text, so a test can look for "refused" in the error that the mail code
// passes up.
RunResult failure(const std::string& program, const std::string& why) {
  RunResult r;
  r.status = 1;
  r.out = why;
  r.err = Error{program + ": exit status 1\n" + why};
  return r;
}

// Runs each test with PATH cut down to one empty directory, so a program counts as installed only
// after tool() puts it there. Commands end up in a record that lines() and linesOf() read and
// forget() clears, and a test sets answer to decide what a command returns.
class MailApply : public CertsFixture {
 protected:
  std::string savedPath;

  void SetUp() override {
    CertsFixture::SetUp();
    // The value is copied into a string before setenv runs, because the pointer from getenv may
    // not survive that call. The null check is needed because a string cannot be built from a null
    // pointer.
    savedPath = getenv("PATH") ? getenv("PATH") : "";
    fs::create_directories(dir / "bin");
    setenv("PATH", (dir / "bin").c_str(), 1);  // no mail software "installed"
  }
  // PATH belongs to the whole process, so it is put back before the base fixture cleans up;
  // otherwise later tests would search a directory of this one.
  void TearDown() override {
    setenv("PATH", savedPath.c_str(), 1);
    CertsFixture::TearDown();
  }

  // A small state that passes the checks: one domain, one enabled box in it, no alias and no
  // chosen certificate. The argument sets only the Ready flag; tests change one field of the
  // result to get the case they need.
  static MailState sample(bool ready) {
    MailState m;
    m.Ready = ready;
    m.Hostname = "mail.example.com";
    m.UID = 5000;
    m.GID = 5000;
    m.Domains = {{"example.com", "PK"}};
    m.Boxes = {{.Address = "info@example.com", .Hash = kHash, .Enabled = true}};
    return m;
  }
  // Takes stateMu itself, so tests call it before they lock stateMu for applyMail.
  void store(const MailState& m) {
    std::scoped_lock lk(stateMu);
    state.Mail = m;
  }
  // Returns a copy made under the lock, so the caller can inspect it after the lock is gone.
  MailState stored() {
    std::scoped_lock lk(stateMu);
    return state.Mail;
  }
  // The mask keeps the nine permission bits and drops the file type: a regular file stored as
  // 0100640 reads as 0640. A failed stat gives -1, which no real mode can equal.
  int mode(const std::string& systemPath) {
    struct stat st {};
    if (stat((rootDir + systemPath).c_str(), &st) != 0) return -1;
    return int(st.st_mode & 0777);
  }
  void chmodAt(const std::string& systemPath, int m) {
    fs::permissions(rootDir + systemPath, fs::perms(m));
  }
  // Every generated file's bytes and mode (-1: missing).
  std::map<std::string, std::pair<std::string, int>> disk() {
    // Two of these maps compare equal only if all eleven files have the same bytes and the same
    // mode. The -1 matters for rollbacks: a file that did not exist before has to be gone again,
    // and an empty leftover would not match.
    std::map<std::string, std::pair<std::string, int>> out;
    for (const char* p :
         {kPostfixMain, kPostfixMaster, kDovecotConf, kOpenDKIMConf, kMailDomainsMap, kMailBoxesMap,
          kMailAliasesMap, kMailSendersMap, kDovecotUsers, kDKIMKeyTable, kDKIMSignTable})
      out[p] = {readFile(p), mode(p)};
    return out;
  }
  // Makes one command fail and lets the others succeed with an empty result. The match is on the
  // program and its arguments joined by single spaces, so the line must be given in full. It is
  // captured by value because answer outlives this call.
  void failOn(const std::string& line) {
    answer = [line](const Cmd& c) {
      std::string l = c.program;
      for (const auto& a : c.args) l += " " + a;
      return l == line ? failure(c.program, "refused") : RunResult{};
    };
  }
  // Only the file's presence and its execute bit count, since commands are recorded and never
  // started. The temporary stream closes at the end of its statement, so the file exists when its
  // mode is set.
  void tool(const std::string& name) {
    std::ofstream(dir / "bin" / name) << "#!/bin/sh\n";
    fs::permissions(dir / "bin" / name, fs::perms(0755));
  }
};

}  // namespace

// Covers both halves of applyMail: writing and testing the files, then reloading the services. The
// first apply passes a Ready state while none is stored and must not reload; the second runs with
// a Ready state stored.
TEST_F(MailApply, WritesTestsAndReloadsOnlyWhenReady) {
  put("/etc/postfix/master.cf", "smtp inet n - y - - smtpd\n");
  {
    // applyMail is called with stateMu held. The inner block releases the lock before store()
    // takes it again below.
    std::scoped_lock lk(stateMu);
    auto rb = applyMail(sample(true));
    ASSERT_TRUE(rb) << rb.error().text;
  }
  // The comparison is exact, so it also proves that no systemctl command ran. The users file gets
  // its group before the three configuration tests, which run in this fixed order.
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"chown root:dovecot " + P(kDovecotUsers), "doveconf -n",
                                      "postfix check", "opendkim -n -x /etc/opendkim.conf"}));
  // The users file holds password hashes, so others get no access and Dovecot reads it through the
  // group set by the chown above.
  EXPECT_EQ(mode(kDovecotUsers), 0640);
  EXPECT_EQ(mode(kPostfixMain), 0644);
  EXPECT_EQ(readFile(kMailBoxesMap), "info@example.com OK\n");
  // The existing service line is 25 characters long; two line feeds and the first character of the
  // appended block make 28. This shows that the administrator's text is kept in front of the
  // block.
  EXPECT_EQ(readFile(kPostfixMaster).substr(0, 28), "smtp inet n - y - - smtpd\n\n#");

  // The stored state is what decides the reloads, not the one being applied.
  store(sample(true));
  forget();
  std::scoped_lock lk(stateMu);
  ASSERT_TRUE(applyMail(sample(true)));
  // Postfix comes last: its configuration points at OpenDKIM's port and at sockets that Dovecot
  // opens.
  EXPECT_EQ(linesOf("systemctl"),
            (std::vector<std::string>{"systemctl reload opendkim", "systemctl reload dovecot",
                                      "systemctl reload postfix"}));
}

// Breaks the apply at a different step on each pass: the chown before the tests, each of the three
// tests, and a reload after them. By the time Dovecot's reload fails, OpenDKIM's has already
// succeeded, and the files must still go back.
TEST_F(MailApply, AFailedTestRestoresEveryFile) {
  put("/etc/postfix/main.cf", "# the administrator's own\n");
  // A successful apply leaves this file at 0644, so starting from 0600 shows whether a rollback
  // restores the mode as well as the text.
  chmodAt("/etc/postfix/main.cf", 0600);
  put("/etc/postfix/master.cf", "smtp inet n - y - - smtpd\n");
  put("/etc/dovecot/dovecot.conf", "!include conf.d/*.conf\n");
  store(sample(true));
  // Taken once for all passes, so anything a failed apply leaves behind also shows up in the
  // passes after it.
  const auto before = disk();
  for (const std::string& line : std::vector<std::string>{
           "doveconf -n", "postfix check", "opendkim -n -x /etc/opendkim.conf",
           "systemctl reload dovecot", "chown root:dovecot " + P(kDovecotUsers)}) {
    failOn(line);
    forget();
    MailState next = sample(true);
    // A new host name changes the text of main.cf and of the Dovecot configuration, so a file that
    // was not restored cannot pass as unchanged.
    next.Hostname = "other.example.com";
    std::scoped_lock lk(stateMu);
    auto rb = applyMail(next);
    ASSERT_FALSE(rb) << line;
    EXPECT_NE(rb.error().text.find("refused"), std::string::npos) << rb.error().text;
    EXPECT_EQ(disk(), before) << line;
  }
}

// Each refusal has to come before the first write and the first command; even the chown of the
// users file must not appear in the record.
TEST_F(MailApply, RefusalsTouchNothing) {
  put("/etc/postfix/master.cf", "smtp inet n - y - - smtpd\n# BEGIN ZENIVOLTA SUBMISSION\nhalf\n");
  const auto before = disk();
  std::scoped_lock lk(stateMu);
  auto broken = applyMail(sample(false));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text, "Повреждён блок submission");

  // The begin marker without an end is still in master.cf here, yet the error is about the
  // certificate, so the certificate is looked up before the block is parsed. No certificate is
  // stored in this test, so the name matches none.
  MailState missing = sample(false);
  missing.Certificate = "nope";
  auto noCert = applyMail(missing);
  ASSERT_FALSE(noCert);
  EXPECT_EQ(noCert.error().text, "Сертификат почты не найден");

  MailState bad = sample(false);
  // A colon would start a new field in the users file.
  bad.Boxes[0].Hash = "x:y";
  EXPECT_FALSE(applyMail(bad));
  EXPECT_EQ(disk(), before);
  EXPECT_TRUE(lines().empty());
}

TEST_F(MailApply, ChosenCertificateMustFitTheHostName) {
  makePair({"mail.example.com"}, 30, "/etc/ssl/mail.crt", "/etc/ssl/mail.key");
  makePair({"www.example.com"}, 30, "/etc/ssl/www.crt", "/etc/ssl/www.key");
  {
    std::scoped_lock lk(stateMu);
    state.Certs = {{.Name = "mail", .Crt = "/etc/ssl/mail.crt", .Key = "/etc/ssl/mail.key"},
                   {.Name = "www", .Crt = "/etc/ssl/www.crt", .Key = "/etc/ssl/www.key"}};
  }
  MailState m = sample(false);
  std::scoped_lock lk(stateMu);
  m.Certificate = "www";
  EXPECT_FALSE(mailConfigFiles(m));
  m.Certificate = "mail";
  auto files = mailConfigFiles(m);
  ASSERT_TRUE(files) << files.error().text;
  // The generated files name the chosen certificate's own paths. In the Dovecot line the "<"
  // belongs to the syntax and means that the value is read from that file.
  EXPECT_NE(files->at(kPostfixMain).find("smtpd_tls_cert_file = /etc/ssl/mail.crt\n"),
            std::string::npos);
  EXPECT_NE(files->at(kDovecotConf).find("ssl_key = </etc/ssl/mail.key\n"), std::string::npos);
}

// Follows changeMail through its outcomes: refused before setup, an error from the mutation, a
// state that fails the rules, success, and a failed save. It is called without stateMu held,
// unlike applyMail.
TEST_F(MailApply, ChangeCycle) {
  const std::string msg = "Сначала настройте почтовый сервер";
  store(sample(false));
  // The mutation succeeds and changes nothing, so the refusal can only come from the stored state
  // not being Ready.
  auto refused = changeMail([](MailState&) -> Status { return {}; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, msg);
  EXPECT_TRUE(lines().empty());

  store(sample(true));
  // A mutation's error and a refused apply leave the stored state as it was.
  auto mut = changeMail([](MailState& m) -> Status {
    m.Domains.clear();
    return userErr("Нет");
  });
  ASSERT_FALSE(mut);
  EXPECT_EQ(stored().Domains.size(), 1u);
  auto invalid = changeMail([](MailState& m) -> Status {
    // The mutation itself succeeds; the refusal comes from the rule that an alias must point at a
    // listed box.
    m.Aliases.push_back({"a@example.com", "nobody@example.com"});
    return {};
  });
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text, "Псевдоним должен указывать на существующий ящик панели");
  EXPECT_TRUE(stored().Aliases.empty());

  ASSERT_TRUE(changeMail([](MailState& m) -> Status {
    m.Boxes[0].Enabled = false;
    return {};
  }));
  EXPECT_FALSE(stored().Boxes[0].Enabled);
  // The only box is now disabled, so its map is rewritten as an empty file and the old line is
  // gone.
  EXPECT_EQ(readFile(kMailBoxesMap), "");

  // A state file that cannot be replaced: the memory and the files go back.
  const auto before = disk();
  // A non-empty directory takes the place of the state file. Neither opening it for writing nor
  // renaming a file over it can work, even for root, whom file permissions would not stop.
  fs::remove(fs::path(homeDir) / "etc/state.json");
  fs::create_directories(fs::path(homeDir) / "etc/state.json/blocker");
  auto unsaved = changeMail([](MailState& m) -> Status {
    m.Boxes[0].Enabled = true;
    return {};
  });
  ASSERT_FALSE(unsaved);
  EXPECT_FALSE(stored().Boxes[0].Enabled);
  EXPECT_EQ(disk(), before);
}

// Pins the full command sequence of a first setup on a machine with an active firewall. The plain
// "id zenimail" query succeeds here, so the user counts as present and no command to create it
// appears.
TEST_F(MailApply, FirstSetup) {
  answer = [](const Cmd& c) {
    RunResult r;
    if (c.program == "dovecot") r.out = "2.3.19.1 (9b53102964)";
    // The two ids differ, so a swap of UID and GID would be noticed.
    if (c.program == "id" && c.args[0] == "-u") r.out = "998";
    if (c.program == "id" && c.args[0] == "-g") r.out = "997";
    if (c.program == "ufw") r.out = "Status: active";
    return r;
  };
  tool("ufw");
  put("/etc/postfix/master.cf", "smtp inet n - y - - smtpd\n");
  ASSERT_TRUE(setupMail("mail.example.com", "", nullptr));
  MailState m = stored();
  EXPECT_TRUE(m.Ready);
  EXPECT_EQ(m.Hostname, "mail.example.com");
  EXPECT_FALSE(m.Dovecot24);
  EXPECT_EQ(m.UID, 998);
  EXPECT_EQ(m.GID, 997);
  // This marker is what lets a later setup accept the mail programs it finds as the panel's own.
  EXPECT_EQ(readFile("/etc/zenivolta/mail-owned"), "ZENIVOLTA\n");
  EXPECT_EQ(mode("/etc/zenivolta/mail/server.key"), 0600);
  EXPECT_EQ(mode("/var/vmail/zenivolta"), 0750);
  EXPECT_EQ(mode("/var/vmail"), 0755);
  auto p = validatedPair(kMailSelfCrt, kMailSelfKey, "mail.example.com");
  EXPECT_TRUE(p) << p.error().text;
  // The services are masked before the packages are installed, because Debian packages start their
  // services on installation and nothing is configured yet. Each is unmasked only after the
  // configuration tests pass, with Postfix last, and the firewall ports open at the very end. No
  // reload appears, since the stored state is not Ready during the apply.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "systemctl mask postfix",
                         "systemctl mask dovecot",
                         "systemctl mask opendkim",
                         "apt-get -o Acquire::http::Timeout=20 -o Acquire::https::Timeout=20 -o "
                         "Acquire::Retries=1 -o "
                         "DPkg::Lock::Timeout=60 -o APT::Update::Error-Mode=any install -y "
                         "--no-install-recommends postfix "
                         "dovecot-core dovecot-imapd dovecot-lmtpd opendkim opendkim-tools",
                         "dovecot --version",
                         "id zenimail",
                         "id -u zenimail",
                         "id -g zenimail",
                         "chown zenimail:zenimail /var/vmail/zenivolta",
                         "chown root:dovecot " + P(kDovecotUsers),
                         "doveconf -n",
                         "postfix check",
                         "opendkim -n -x /etc/opendkim.conf",
                         "systemctl unmask opendkim",
                         "systemctl enable --now opendkim",
                         "systemctl unmask dovecot",
                         "systemctl enable --now dovecot",
                         "systemctl unmask postfix",
                         "systemctl enable --now postfix",
                         "ufw status",
                         "ufw allow 25/tcp",
                         "ufw allow 587/tcp",
                         "ufw allow 993/tcp"}));
}

// Lets setup get as far as starting Dovecot, when OpenDKIM is already enabled, and then checks
// that files, certificate pair and services all go back.
TEST_F(MailApply, FailedFirstSetupUndoesItsChanges) {
  answer = [](const Cmd& c) {
    RunResult r;
    if (c.program == "dovecot") r.out = "2.3.19.1";
    if (c.program == "id" && c.args.size() == 2 && c.args[0].starts_with("-")) r.out = "5000";
    // The unit name is the third argument of "enable --now dovecot". Checking for "enable" first
    // keeps args[2] from being read on shorter systemctl commands.
    if (c.program == "systemctl" && c.args[0] == "enable" && c.args[2] == "dovecot")
      return failure("systemctl", "refused");
    return r;
  };
  put("/etc/postfix/master.cf", "smtp inet n - y - - smtpd\n");
  // Only the certificate exists beforehand, without its key. The undo therefore has to restore one
  // file and delete the other; disk() does not cover this pair, so both are checked on their own.
  put(kMailSelfCrt, "old certificate\n");
  const auto before = disk();
  auto st = setupMail("mail.example.com", "", nullptr);
  ASSERT_FALSE(st);
  EXPECT_FALSE(stored().Ready);
  EXPECT_EQ(disk(), before);
  EXPECT_EQ(readFile(kMailSelfCrt), "old certificate\n");
  EXPECT_FALSE(fileExists(kMailSelfKey));
  const auto sc = linesOf("systemctl");
  // The last six commands are a stop and a mask for each of three units, in the reverse of the
  // starting order. Postfix is stopped too, although its turn to start never came.
  const std::vector<std::string> tail(sc.end() - 6, sc.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"systemctl stop postfix", "systemctl mask postfix",
                                            "systemctl stop dovecot", "systemctl mask dovecot",
                                            "systemctl stop opendkim", "systemctl mask opendkim"}));
}

TEST_F(MailApply, SetupRefusals) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string err;
    bool marker;  // whether the ownership marker is written
  };
  // The first three cases are refused before the marker is written. The last two can be noticed
  // only by asking the installed Dovecot or the user database, so the marker is already there when
  // they fail.
  const std::vector<Case> cases = {
      {"rhel", [] { osInfo.Family = OSFamily::rhel; },
       "Автоустановка почты в этой версии доступна на Debian/Ubuntu", false},
      {"exim", [this] { tool("exim4"); },
       "Уже установлена почтовая служба exim4. Автоматический перенос существующей почты не "
       "выполняется",
       false},
      {"no systemd", [] { osInfo.Systemd = false; }, "Установка почты требует systemd", false},
      {"old dovecot",
       [this] {
         answer = [](const Cmd& c) {
           RunResult r;
           if (c.program == "dovecot") r.out = "2.2.36";
           return r;
         };
       },
       "Не поддерживается Dovecot 2.2.36", true},
      {"root ids",
       [this] {
         answer = [](const Cmd& c) {
           RunResult r;
           // A supported version, so that setup gets past the version check and reaches the ids.
           if (c.program == "dovecot") r.out = "2.4.1";
           if (c.program == "id" && c.args[0] == "-u") r.out = "0";
           if (c.program == "id" && c.args[0] == "-g") r.out = "0";
           return r;
         };
       },
       "Почта не может работать от root", true},
  };
  for (const auto& c : cases) {
    // Every case starts from default system facts, no canned answers, no tools and no marker. A
    // marker left by an earlier case would switch off the check for foreign mail software.
    osInfo = OSInfo{};
    answer = nullptr;
    fs::remove_all(dir / "bin");
    fs::create_directories(dir / "bin");
    removeFile("/etc/zenivolta/mail-owned");
    c.arrange();
    auto st = setupMail("mail.example.com", "", nullptr);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().text, c.err) << c.what;
    EXPECT_EQ(fileExists("/etc/zenivolta/mail-owned"), c.marker) << c.what;
    EXPECT_FALSE(stored().Ready);
  }
  // Once the marker exists the panel's own installation is no foreign software.
  osInfo = OSInfo{};
  tool("postconf");
  put("/etc/zenivolta/mail-owned", "ZENIVOLTA\n");
  answer = [](const Cmd& c) {
    RunResult r;
    if (c.program == "dovecot") r.out = "2.3.19";
    if (c.program == "id" && c.args[0].starts_with("-")) r.out = "5000";
    return r;
  };
  EXPECT_TRUE(setupMail("mail.example.com", "", nullptr));
}

TEST_F(MailApply, MailboxHomes) {
  ASSERT_TRUE(makeMailHome("info@example.com"));
  EXPECT_EQ(mode("/var/vmail/zenivolta/example.com/info/Maildir/tmp"), 0700);
  // One chown covers the whole chain from the domain directory down to the three Maildir folders.
  // With -h a link would itself change owner, not the file it points to.
  EXPECT_EQ(lines().back(),
            "chown -h zenimail:zenimail /var/vmail/zenivolta/example.com "
            "/var/vmail/zenivolta/example.com/info "
            "/var/vmail/zenivolta/example.com/info/Maildir "
            "/var/vmail/zenivolta/example.com/info/Maildir/cur "
            "/var/vmail/zenivolta/example.com/info/Maildir/new "
            "/var/vmail/zenivolta/example.com/info/Maildir/tmp");
  // A link planted in the mail user's store is never followed by root's chown.
  fs::create_directories(rootDir + "/etc/target");
  fs::create_directory_symlink(rootDir + "/etc/target",
                               rootDir + "/var/vmail/zenivolta/example.com/sales");
  forget();
  // The link sits where the new mailbox's directory would go, so the call is refused before any
  // command runs.
  EXPECT_FALSE(makeMailHome("sales@example.com"));
  EXPECT_TRUE(lines().empty());
}

// createDKIM can be repeated: a second call returns the same public key, so a record already
// published in DNS stays valid. An unreadable key is reported and not replaced, as a new one would
// no longer match that record.
TEST_F(MailApply, DKIMKeys) {
  auto pub = createDKIM("example.com");
  ASSERT_TRUE(pub) << pub.error().text;
  const std::string key = dkimKeyPath("example.com");
  EXPECT_EQ(mode(key), 0600);
  EXPECT_EQ(lines(), (std::vector<std::string>{"chown opendkim:opendkim " + key}));
  auto again = createDKIM("example.com");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *pub);
  put(key, "garbage\n");
  auto broken = createDKIM("example.com");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text, "Повреждён DKIM-ключ");
}
