// Making, restoring, deleting and moving backups against a scratch root, with a runner that
// records every command and plays tar, the dump tools and curl.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "backups/apply.h"
#include "backups/backups.h"
#include "backups/storage.h"
#include "core/files.h"
#include "core/globals.h"
#include "core/locks.h"
#include "core/names.h"
#include "core/run.h"
#include "core/state.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/scratch.h"
#include "support/site.h"

using namespace zv;
using zv::testing::eventually;
using zv::testing::SiteBuilder;
using zv::testing_files::slurp;
namespace fs = std::filesystem;

namespace {

// The archive script's command: its arguments follow the script's name.
bool isScript(const Cmd& c, std::string_view name) {
  // The script text is args[1] and its name args[2], so the script's own parameters begin at
  // args[3]. The size test comes before args[2] is read, because dumps and imports are bash
  // commands with only two arguments.
  return c.program == "bash" && c.args.size() > 2 && c.args[2] == name;
}
// The archive the backup script is asked to write.
std::string archiveOf(const Cmd& c) {
  // The archive path is the script's first parameter. Any other command gives an empty string.
  return isScript(c, "zeni-backup") ? c.args[3] : "";
}
// A fake's answer as the runner gives it to a command whose output is streamed.
RunResult streamed(const Cmd& c, RunResult r) {
  // A command with a sink gets its output through the sink and finds r.out empty afterwards, so a
  // test cannot pass by reading text from the wrong place. Without a sink the result goes back
  // unchanged.
  if (c.sink && !r.out.empty()) c.sink(r.out);
  if (c.sink) r.out.clear();
  return r;
}

// The listing file an extracting tar is asked to write; "" for other tar runs.
std::string indexOf(const Cmd& c) {
  // The option name with its equals sign is 13 characters long, so substr(13) leaves the bare
  // path: "--index-file=/w/list" gives "/w/list".
  for (const auto& a : c.args)
    if (a.starts_with("--index-file=")) return a.substr(13);
  return "";
}
// The directory tar extracts into.
std::string intoOf(const Cmd& c) {
  // Writing the bound as i + 1 < size keeps args[i + 1] in range when "-C" is the last word, and
  // does not wrap around for an empty list as size() - 1 would.
  for (size_t i = 0; i + 1 < c.args.size(); i++)
    if (c.args[i] == "-C") return c.args[i + 1];
  return "";
}

// Commands go to play(), which answers from the hooks below or, where a hook is unset, as a
// working program would. A test changes one hook or the listing to break a single step, or
// replaces the whole runner when it needs to answer differently by command.
class BackupsFixture : public zv::testing::ScratchRoot {
 protected:
  // Per program: how the fake answers. Defaults make a good archive.
  std::function<RunResult(const Cmd&)> tarCreate, tarList, tarExtract, curl;
  // The default extraction writes the same text to its index file, so a change here affects both
  // the check of a newly made archive and the names that restore judges.
  std::string listing;  // what "tar -t" prints

  BackupsFixture() : ScratchRoot("backups") {}

  std::string oldPath;

  void SetUp() override {
    ScratchRoot::SetUp();
    // No site user exists here: runuser drops "-u USER --" and runs the rest as it is.
    fs::create_directories(dir / "bin");
    // "shift 3" drops "-u", the user and "--", so "runuser -u s -- rm x" runs "rm x". Quoting "$@"
    // keeps arguments with blanks whole, and exec makes the command's exit status the one the
    // caller sees.
    std::ofstream(dir / "bin/runuser") << "#!/bin/sh\nshift 3\nexec \"$@\"\n";
    // Without the execute bit the PATH search would pass this file over and find the system's
    // runuser, which fails for a user that does not exist.
    fs::permissions(dir / "bin/runuser", fs::perms(0755));
    // The value is copied into a string before setenv runs, as the buffer getenv points to may not
    // survive the change.
    oldPath = getenv("PATH");
    // The scratch folder goes in front, so only runuser is replaced and bash, tar and the rest are
    // still found in the old path.
    setenv("PATH", ((dir / "bin").string() + ":" + oldPath).c_str(), 1);
    fs::create_directories(at("/var/www/s/data/www/s.example"));
    {
      std::scoped_lock lk(stateMu);
      state.Sites.push_back(SiteBuilder("s.example"));
      // One database belongs to the site under test and the other to a different site, so a dump
      // or import that reaches too far shows up.
      state.DBs.push_back(DB{"shop", "shop", "s", "s.example", "", Time::now()});
      state.DBs.push_back(DB{"other", "other", "o", "o.example", "", Time::now()});
      state.Settings.BackupKeep = 7;
    }
    // These names satisfy the check of a full copy of s.example: the description, a dump of its
    // one database and the files folder.
    listing = "meta.json\ndb/\ndb/shop.sql\nfiles/\nfiles/index.php\n";
    // play() looks at the hooks and the listing when a command arrives, so a test may set them at
    // any time after SetUp, also between making a backup and restoring it.
    answer = [this](const Cmd& c) { return play(c); };
  }

  void TearDown() override {
    // The environment belongs to the whole process, so the old path has to come back or later
    // tests would look programs up in this test's folder.
    setenv("PATH", oldPath.c_str(), 1);
    ScratchRoot::TearDown();
  }

  // The first matching branch wins. A command no branch knows succeeds with empty output; for
  // mysql's SHOW DATABASES that means the database does not exist.
  RunResult play(const Cmd& c) {
    if (c.program == "bash" && c.args.size() == 2 && c.args[1].starts_with("mysqldump")) {
      // The target file is whatever follows the last "> " in the command: "... shop >
      // /w/db/shop.sql" gives "/w/db/shop.sql". Nothing is created unless the fake writes it.
      std::string file = c.args[1].substr(c.args[1].rfind("> ") + 2);
      // mysqldump prints the "Dump completed" line last, and dumpComplete() tells a whole dump
      // from a cut one by it, so the fake has to end with it.
      std::ofstream(file) << "CREATE TABLE t (a int);\n-- Dump completed on 2026-12-14\n";
      return {};
    }
    if (isScript(c, "zeni-backup")) {
      // The hook replaces the whole step, including the writing of the archive. A hook that should
      // leave a file behind must write it itself.
      if (tarCreate) return streamed(c, tarCreate(c));
      // The text is 13 bytes long, which is the size the full backup test expects in the record.
      std::ofstream(archiveOf(c)) << "archive bytes";
      return {};
    }
    // A listing has two forms: "-tzPf FILE" with gzip, and "--use-compress-program=pigz -tPf
    // FILE", where the mode is the second argument. Which one arrives depends on whether this
    // machine has pigz.
    if (c.program == "tar" && (c.args[0] == "-tzPf" || c.args[1] == "-tPf")) {
      if (tarList) return streamed(c, tarList(c));
      RunResult r;
      r.out = listing;
      return streamed(c, r);
    }
    // Putting files in place as the site's user runs for real, with a runuser that stays root.
    if (c.program == "runuser" || isScript(c, "zeni-restore-stage")) return execCommand(c);
    // Extraction is told from listing by its index file. By default only the names are written and
    // no files appear in the target; tests that need an unpacked tree use BackupsFixtureExtract.
    if (c.program == "tar" && !indexOf(c).empty()) {
      if (tarExtract) return tarExtract(c);
      std::ofstream(indexOf(c)) << listing;
      return {};
    }
    if (c.program == "curl" && curl) return curl(c);
    return {};
  }
  // Returns a copy, so a test can walk the records after the lock is released.
  std::vector<Backup> backups() {
    std::scoped_lock lk(stateMu);
    return state.Backups;
  }
  std::vector<std::string> leftovers() {  // work directories and downloads left behind
    std::vector<std::string> out;
    // The folder is missing until something creates it, and directory_iterator would throw on it;
    // a missing folder simply means nothing was left.
    if (!fs::exists(at(kBackupDir))) return out;
    // A leading dot tells work entries such as ".tmp-ID" from finished archives such as
    // "s.example_ID.tar.gz".
    for (const auto& e : fs::directory_iterator(at(kBackupDir)))
      if (e.path().filename().string().starts_with(".")) out.push_back(e.path().filename());
    return out;
  }
  void useFTP(BackupTarget target) {
    std::scoped_lock lk(stateMu);
    state.Settings.BackupTarget = target;
    // Port 0 means the standard port 21, and the last value leaves TLS off. The password holds a
    // quote and a blank so that the credentials file has something to escape.
    state.Settings.BackupFTP = BackupFTP{"ftp.example", 0, "bk", "s3cr\"et pass", "/zv/", false};
  }
};

// Follows one good backup through its three commands: the dump of shop, the archive script, and
// the listing that checks the result. The count of exactly three also proves that the other site's
// database was not dumped.
TEST_F(BackupsFixture, FullBackupDumpsArchivesChecksAndRecords) {
  auto made = makeBackup("s.example", BackupKind::full, false);
  ASSERT_TRUE(made.status) << made.status.error().text;
  ASSERT_TRUE(made.backup);
  const Backup& b = *made.backup;
  EXPECT_EQ(b.Kind, BackupKind::full);
  EXPECT_TRUE(b.Local);
  EXPECT_FALSE(b.Auto);
  // The record holds the path as a real server would have it. at() places it under the scratch
  // root wherever the file itself is looked at.
  EXPECT_EQ(b.File, "/var/backups/zenivolta/s.example_" + b.ID + ".tar.gz");
  EXPECT_EQ(b.Size, 13);
  // SHA-256 is 32 bytes, written as 64 hexadecimal digits.
  EXPECT_EQ(b.SHA256.size(), 64u);
  EXPECT_TRUE(b.CheckErr.empty());
  // An empty CheckErr alone could also mean that no check ran, so the time of the check must be
  // set too.
  EXPECT_FALSE(b.Checked.isZero());
  auto cmds = takeCommands();
  ASSERT_EQ(cmds.size(), 3u);
  std::string work = at(kBackupDir).string() + "/.tmp-" + b.ID;
  // Only the site's own database, by name into the work directory.
  EXPECT_EQ(cmds[0].args[1],
            "mysqldump --single-transaction --quick --routines --triggers "
            "--default-character-set=utf8mb4 shop > " +
                work + "/db/shop.sql");
  // The site's files are the site user's part of the fixed script; paths are its arguments.
  EXPECT_EQ(cmds[1].program, "bash");
  // Skipping two arguments leaves the script's name, which becomes $0, and its parameters: $1 the
  // archive, $2 the work directory, $3 the site's root, $4 the user and $5 the compressor.
  EXPECT_EQ(std::vector<std::string>(cmds[1].args.begin() + 2, cmds[1].args.end()),
            (std::vector<std::string>{"zeni-backup", at(b.File).string(), work,
                                      at("/var/www/s/data/www/s.example").string(), "s",
                                      have("pigz") ? "pigz" : "gzip"}));
  // $4 is the site's user, so the tar that reads the site's files runs with that user's rights and
  // not root's.
  EXPECT_NE(cmds[1].args[1].find("runuser -u \"$4\" -- tar"), std::string::npos);
  // tar's exit status 1 is judged together with its message, which has to be in English for the
  // comparison to work.
  EXPECT_EQ(cmds[1].env, std::vector<std::string>{"LC_ALL=C"});
  std::vector<std::string> listed{"-tzPf", at(b.File).string()};
  if (have("pigz")) listed = {"--use-compress-program=pigz", "-tPf", at(b.File).string()};
  EXPECT_EQ(cmds[2].args, listed);
  // Masking with perms::all compares just the permission bits, which must be 0600: an archive
  // holds the site's dumps and files, so other users may not read it.
  EXPECT_EQ(fs::status(at(b.File)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(backups().size(), 1u);
}

TEST_F(BackupsFixture, TwoBackupsInOneSecondGetTheirOwnNames) {
  // The declarators are evaluated left to right, so the two backups run one after the other,
  // normally within the same second. The date and time in their IDs can then be equal, and the
  // suffix has to keep the IDs and the file names apart.
  auto a = makeBackup("s.example", BackupKind::db, false),
       b = makeBackup("s.example", BackupKind::db, false);
  ASSERT_TRUE(a.backup && b.backup);
  EXPECT_NE(a.backup->ID, b.backup->ID);
  EXPECT_NE(a.backup->File, b.backup->File);
}

TEST_F(BackupsFixture, TarJudgedByExitCodeNotByText) {
  struct Case {
    int status;
    std::string out;
    bool made;
  } cases[] = {
      {1, "tar: ./log: file changed as we read it", true},
      {2, "tar: ./log: file changed as we read it\ntar: x: Cannot write: No space left on device",
       false},
      {1, "tar: ./x: file removed before we read it", false},
  };
  for (const auto& c : cases) {
    {
      std::scoped_lock lk(stateMu);
      // Records and files are both cleared for each case, since the checks below count records and
      // expect an empty folder.
      state.Backups.clear();
    }
    fs::remove_all(at(kBackupDir));
    // The hook refers to the current case, so it is valid for this pass only; the next pass
    // replaces it before making another backup.
    tarCreate = [&](const Cmd& cmd) {
      // The failing cases write a file as well, so the check for an empty folder has something to
      // catch.
      std::ofstream(archiveOf(cmd)) << "partial";
      return failed("tar", c.out, c.status);
    };
    auto made = makeBackup("s.example", BackupKind::full, false);
    EXPECT_EQ(made.status.has_value(), c.made) << c.out;
    EXPECT_EQ(backups().size(), c.made ? 1u : 0u) << c.out;
    if (!c.made) {
      // The error text goes on with tar's own output after the status line, so only the first line
      // is compared.
      EXPECT_EQ(firstLine(made.status.error().text),
                "tar: exit status " + std::to_string(c.status));
      // The truncated archive is gone with its work directory.
      EXPECT_TRUE(fs::is_empty(at(kBackupDir))) << c.out;
    }
  }
}

TEST_F(BackupsFixture, AFailedDumpRecordsNothing) {
  setRunner([this](const Cmd& c) {
    // Every bash command fails here, but the dump is the first of them, so the archive script is
    // never reached.
    if (c.program == "bash") return failed("bash", "mysqldump: Got error: 2002: Can't connect", 2);
    return play(c);
  });
  auto made = makeBackup("s.example", BackupKind::full, false);
  ASSERT_FALSE(made.status);
  // The message names the step and the database first, then the program that failed and its
  // status.
  EXPECT_EQ(firstLine(made.status.error().text), "mysqldump shop: bash: exit status 2");
  EXPECT_TRUE(backups().empty());
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(BackupsFixture, AnUnreadableArchiveIsRecordedWithItsReasonAndANotice) {
  listing = "meta.json\ndb/\nfiles/\n";  // the dump went missing
  auto made = makeBackup("s.example", BackupKind::full, true);
  // A copy that fails its check is still recorded. CheckErr, here "the archive has no
  // db/shop.sql", is what marks it as bad.
  ASSERT_TRUE(made.backup);
  EXPECT_EQ(made.backup->CheckErr, "в архиве нет db/shop.sql");
  std::scoped_lock lk(stateMu);
  ASSERT_EQ(state.Notices.size(), 1u);
  EXPECT_EQ(state.Notices[0].Level, NoticeLevel::error);
  EXPECT_NE(state.Notices[0].Text.find("не прошла проверку"), std::string::npos);
}

TEST_F(BackupsFixture, DailyRunKeepsTheNewestAutomaticCopiesAndEveryManualOne) {
  {
    std::scoped_lock lk(stateMu);
    // The daily run adds a fifth automatic copy to these four. Keeping three leaves the new one,
    // old0 (24 hours) and old1 (48 hours), so old2 and old3 go together with their files.
    state.Settings.BackupKeep = 3;
    for (int i = 0; i < 4; i++) {
      Backup b;
      b.ID = "old" + std::to_string(i);
      b.Site = "s.example";
      b.File = "/var/backups/zenivolta/s.example_old" + std::to_string(i) + ".tar.gz";
      b.Auto = true;
      b.Local = true;
      b.Created = Time::now().addHours(-24 * (i + 1));
      state.Backups.push_back(b);
    }
    Backup m;
    m.ID = "manual";
    m.Site = "s.example";
    // At 30 days this copy is older than all the automatic ones, so it would be the first to go if
    // manual copies were counted.
    m.Created = Time::now().addHours(-24 * 30);
    state.Backups.push_back(m);
  }
  fs::create_directories(at(kBackupDir));
  for (int i = 0; i < 4; i++)
    std::ofstream(at("/var/backups/zenivolta/s.example_old" + std::to_string(i) + ".tar.gz"))
        << "x";
  autoBackups();
  std::vector<std::string> ids;
  for (const auto& b : backups()) ids.push_back(b.ID);
  // The fourth record is the new copy. Its ID is not known beforehand, so only the three before it
  // are checked by name; the survivors keep their order.
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids[0], "old0");
  EXPECT_EQ(ids[1], "old1");
  EXPECT_EQ(ids[2], "manual");
  EXPECT_FALSE(fs::exists(at("/var/backups/zenivolta/s.example_old2.tar.gz")));
  EXPECT_FALSE(fs::exists(at("/var/backups/zenivolta/s.example_old3.tar.gz")));
}

TEST_F(BackupsFixture, AFailedDailyBackupDeletesNoGoodCopy) {
  {
    std::scoped_lock lk(stateMu);
    // The limit is already reached by the two good copies. If the failed attempt counted as a new
    // copy, good1 would become the third and be deleted.
    state.Settings.BackupKeep = 2;
    for (int i = 0; i < 2; i++) {
      Backup b;
      b.ID = "good" + std::to_string(i);
      b.Site = "s.example";
      b.Auto = true;
      b.Created = Time::now().addHours(-24 * (i + 1));
      state.Backups.push_back(b);
    }
  }
  tarCreate = [](const Cmd&) {
    return failed("tar", "tar: Cannot write: No space left on device", 2);
  };
  autoBackups();
  EXPECT_EQ(backups().size(), 2u);
  std::scoped_lock lk(stateMu);
  ASSERT_EQ(state.Notices.size(), 1u);
  // The text says the backup was not created and carries only the first line of the error; tar's
  // message about the full disk is left out.
  EXPECT_EQ(state.Notices[0].Text, "Резервная копия s.example не создана: tar: exit status 2");
}

TEST_F(BackupsFixture, CredentialsReachCurlOnlyThroughAPrivateFile) {
  // With the target "ftp" a copy is moved: once the upload succeeds the local file is deleted.
  useFTP(BackupTarget::ftp);
  std::string seen, netrc;
  mode_t mode = 0;
  // The credentials file exists only while curl runs, so its path, mode and content have to be
  // read inside the hook.
  curl = [&](const Cmd& c) {
    for (size_t i = 0; i + 1 < c.args.size(); i++)
      if (c.args[i] == "--netrc-file") netrc = c.args[i + 1];
    // The word struct is needed because the function stat() has the same name and would hide the
    // type.
    struct stat st {};
    stat(netrc.c_str(), &st);
    mode = st.st_mode & 0777;
    std::ifstream in(netrc);
    seen.assign(std::istreambuf_iterator<char>(in), {});
    return RunResult{};
  };
  auto made = makeBackup("s.example", BackupKind::files, false);
  ASSERT_TRUE(made.status) << made.status.error().text;
  // Inside the quoted value the password's own quote gets a backslash and its blank stays as it
  // is.
  EXPECT_EQ(seen, "machine ftp.example login \"bk\" password \"s3cr\\\"et pass\"\n");
  EXPECT_EQ(mode, 0600u);
  EXPECT_TRUE(netrc.find("/zeni-netrc-") != std::string::npos);
  EXPECT_FALSE(fs::exists(netrc));
  // Other users of the machine can see a command's arguments in the process list. The search uses
  // the part of the password before the quote, which reads the same escaped or not.
  for (const auto& c : takeCommands())
    for (const auto& a : c.args) EXPECT_EQ(a.find("s3cr"), std::string::npos) << a;
  // Moved: no local file, the remote path recorded.
  EXPECT_FALSE(made.backup->Local);
  EXPECT_EQ(made.backup->Remote, "/zv/s.example_" + made.backup->ID + ".tar.gz");
  EXPECT_FALSE(fs::exists(at(made.backup->File)));
}

TEST_F(BackupsFixture, AFailedUploadKeepsTheLocalCopyAndTheCredentialsFileGoes) {
  useFTP(BackupTarget::ftp);
  std::string netrc;
  curl = [&](const Cmd& c) {
    // curl's shared arguments begin with "-sS", "--fail" and "--netrc-file", so index 3 is the
    // path of the credentials file.
    netrc = c.args[3];
    return failed("curl", "curl: (67) Access denied: 530", 67);
  };
  auto made = makeBackup("s.example", BackupKind::files, false);
  // A failed upload gives an error and a backup at once: the archive was made and recorded, only
  // the transfer did not happen. A caller has to look at both.
  ASSERT_FALSE(made.status);
  EXPECT_EQ(made.status.error().text, "Загрузка на FTP: curl: exit status 67");
  ASSERT_TRUE(made.backup);
  EXPECT_TRUE(made.backup->Local);
  EXPECT_TRUE(made.backup->Remote.empty());
  EXPECT_TRUE(fs::exists(at(made.backup->File)));
  EXPECT_FALSE(fs::exists(netrc));
}

TEST_F(BackupsFixture, AFetchedCopyMustMatchWhatWasWritten) {
  Backup b;
  b.ID = "r1";
  b.Site = "s.example";
  b.File = "/var/backups/zenivolta/s.example_r1.tar.gz";
  // The record has a remote path and is not marked as local, so restoring has to download the
  // archive first.
  b.Remote = "/zv/s.example_r1.tar.gz";
  b.SHA256 = std::string(64, '0');
  useFTP(BackupTarget::ftp);
  {
    std::scoped_lock lk(stateMu);
    state.Backups.push_back(b);
  }
  curl = [&](const Cmd& c) {
    // A download ends with "-o FILE URL", so the file to write is the last argument but one.
    std::ofstream(c.args[c.args.size() - 2]) << "tampered";
    return RunResult{};
  };
  auto st = restoreBackup("r1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text,
            "Скачивание с FTP: копия на сервере не совпадает с записанной (SHA-256)");
  EXPECT_TRUE(leftovers().empty());
  // The sum is compared before the archive is opened, so a copy that does not match never reaches
  // tar.
  for (const auto& c : takeCommands()) EXPECT_NE(c.program, "tar");
}

TEST_F(BackupsFixture, RestoreRefusesAForeignArchiveBeforeTheSiteIsTouched) {
  auto made = makeBackup("s.example", BackupKind::full, false);
  ASSERT_TRUE(made.backup);
  const fs::path site = at("/var/www/s/data/www/s.example");
  std::ofstream(site / "index.php") << "live";
  struct Case {
    std::string name;
    std::function<RunResult(const Cmd&)> extract;  // null: extraction works, writes `listing`
    std::string listing;
    std::string err;
    // One run is the extraction alone; two means that tar failed and the archive was listed
    // afterwards to find the name to report.
    size_t tarRuns;
  } cases[] = {
      // Stored names are judged as stored, even those tar strips or skips while extracting.
      {"climbing member", nullptr, "meta.json\nfiles/../../../etc/cron.d/x\n",
       "Архив копии повреждён или чужой: files/../../../etc/cron.d/x", 1},
      {"absolute member", nullptr, "meta.json\n/etc/cron.d/x\n",
       "Архив копии повреждён или чужой: /etc/cron.d/x", 1},
      // tar refused a member: the listing pass tells which.
      {"refused member", [](const Cmd&) { return failed("tar", "Member name contains '..'", 2); },
       "meta.json\nfiles/../x\n", "Архив копии повреждён или чужой: files/../x", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Throws away what was recorded so far, so the count below covers this restore alone.
    takeCommands();
    tarExtract = c.extract;
    listing = c.listing;
    auto st = restoreBackup(made.backup->ID);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, c.err);
    auto cmds = takeCommands();
    EXPECT_EQ(cmds.size(), c.tarRuns);
    // No mysql, bash or runuser command was started, which means the refusal came before any step
    // that could change the site or its databases.
    for (const auto& cmd : cmds) EXPECT_EQ(cmd.program, "tar");
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(slurp(site / "index.php"), "live");
  }
}

TEST_F(BackupsFixture, ATruncatedArchiveIsUnreadableAndAFailedUnpackReportsItself) {
  auto made = makeBackup("s.example", BackupKind::full, false);
  ASSERT_TRUE(made.backup);
  tarExtract = [](const Cmd&) { return failed("tar", "Unexpected EOF in archive", 2); };
  // A failed extraction is followed by a listing to find the cause. When that fails as well the
  // archive counts as unreadable, and the error reports the listing's status.
  tarList = [](const Cmd&) { return failed("tar", "Unexpected EOF in archive", 2); };
  EXPECT_EQ(restoreBackup(made.backup->ID).error().text,
            "Архив копии не читается: tar: exit status 2");
  // The archive lists fine, so the unpacking itself failed (a full disk): its own error.
  tarList = nullptr;
  tarExtract = [](const Cmd&) { return failed("tar", "Cannot write: No space left on device", 2); };
  EXPECT_EQ(restoreBackup(made.backup->ID).error().text,
            "tar: exit status 2\nCannot write: No space left on device");
  EXPECT_TRUE(leftovers().empty());
}

// An extraction that leaves `files` (index.php "restored") and the given dumps in the work
// directory, as tar would from a good archive.
std::function<RunResult(const Cmd&)> BackupsFixtureExtract(const std::string& listing,
                                                           std::vector<std::string> dbs) {
  // The listing and the names are captured by value because the returned function is called after
  // this one has ended.
  return [listing, dbs](const Cmd& c) {
    std::ofstream(indexOf(c)) << listing;
    const std::string into = intoOf(c);
    fs::create_directories(into + "/files/sub");
    std::ofstream(into + "/files/index.php") << "restored";
    std::ofstream(into + "/files/sub/new.txt") << "new";
    fs::create_directories(into + "/db");
    // The dumps come from dbs and not from the listing, so a test can leave dumps in the folder
    // that the index does not mention.
    for (const auto& d : dbs) std::ofstream(into + "/db/" + d + ".sql") << "x";
    return RunResult{};
  };
}

TEST_F(BackupsFixture, RestoreSwapsTheTreeAsTheUserAndImportsInSandbox) {
  auto made = makeBackup("s.example", BackupKind::full, false);
  ASSERT_TRUE(made.backup);
  const fs::path site = at("/var/www/s/data/www/s.example");
  // This folder is not in the archive. It has to disappear, which shows that restoring replaces
  // the tree and does not merge into it.
  fs::create_directories(site / "old");
  std::ofstream(site / "old/gone.txt") << "old";
  takeCommands();
  // "bad-name" is not an acceptable dump name because of its hyphen, so only shop is imported.
  tarExtract = BackupsFixtureExtract(listing, {"shop", "bad-name"});
  ASSERT_TRUE(restoreBackup(made.backup->ID));
  // The new tree took the site's name; the old one went aside whole and goes after the answer.
  EXPECT_FALSE(fs::exists(site / "old"));
  EXPECT_EQ(slurp(site / "index.php"), "restored");
  EXPECT_EQ(slurp(site / "sub/new.txt"), "new");
  // The old tree is removed in the background after restoreBackup returns. Waiting for it here is
  // necessary before the folder beside the site is read and the commands are taken, or the final
  // rm could be missing.
  EXPECT_TRUE(eventually([] { return !oldFilesPending(); }));
  for (const auto& e : fs::directory_iterator(site.parent_path()))
    EXPECT_EQ(e.path().filename(), "s.example") << "left beside the site";
  EXPECT_TRUE(leftovers().empty());

  auto cmds = takeCommands();
  // A "--version" call is a probe and not a step of the restore. Dropping these keeps the indexes
  // below fixed.
  std::erase_if(cmds, [](const zv::testing::Recorded& c) {
    return c.args.size() == 2 && c.args[1] == "--version";
  });
  // Each command is reduced to a short form. For runuser, args[1] is the user and args[3] the
  // program; when that is bash, two more words precede the script's name at args[6].
  std::vector<std::string> shapes;
  for (const auto& c : cmds)
    shapes.push_back(c.program == "bash" && c.args.size() > 2 ? "bash " + c.args[2]
                     : c.program == "runuser" ? "runuser " + c.args[1] + " " + c.args[3] +
                                                    (c.args[3] == "bash" ? " " + c.args[6] : "")
                                              : c.program);
  // Root unpacks into its private folder and streams the files; every step in the site's own
  // folder is the site user's.
  EXPECT_EQ(shapes, (std::vector<std::string>{"tar", "bash zeni-restore-devices", "mysql",
                                              "bash zeni-restore-stage",
                                              "runuser s bash "
                                              "zeni-restore-swap",
                                              "mysql", "bash", "runuser s rm"}));
  // Root's tar would otherwise give the files the owners stored in the archive.
  EXPECT_EQ(cmds[0].args.back(), "--no-same-owner");
  EXPECT_EQ(cmds[0].limit, std::chrono::hours(3));
  // The site's paths and user are arguments of fixed scripts, never part of them.
  EXPECT_EQ(cmds[3].args[1].find("s.example"), std::string::npos);
  EXPECT_TRUE(cmds[3].args[3].ends_with("/x/files"));
  EXPECT_EQ(cmds[3].args[5], "s");
  // The answer decides how a failure is undone: an existing database is dumped first and loaded
  // again, a new one is dropped. The fake answers with nothing, so no dump of the old data appears
  // among these commands.
  EXPECT_EQ(cmds[2].input, "SHOW DATABASES LIKE 'shop';");
  EXPECT_EQ(cmds[5].input, "CREATE DATABASE IF NOT EXISTS `shop` CHARACTER SET utf8mb4;");
  // The option keeps client commands inside a dump from reaching the file system.
  EXPECT_NE(cmds[6].args[1].find("--sandbox"), std::string::npos);
  EXPECT_NE(cmds[6].args[1].find("/db/shop.sql"), std::string::npos);
}

TEST_F(BackupsFixture, RestoreImportsOnlyTheSitesOwnDatabases) {
  auto made = makeBackup("s.example", BackupKind::db, false);
  ASSERT_TRUE(made.backup);
  {
    std::scoped_lock lk(stateMu);  // a database the panel knows on no site at all
    state.DBs.push_back(DB{"loose", "loose", "l", "", "", Time::now()});
  }
  takeCommands();
  // Of the four dumps only shop belongs to the site: other is another site's, loose has no site,
  // and mysql is the server's own system database.
  tarExtract = BackupsFixtureExtract(listing, {"shop", "other", "loose", "mysql"});
  ASSERT_TRUE(restoreBackup(made.backup->ID));
  std::vector<std::string> imported;
  // An import is a bash command with two arguments that reads from a file through " < "; a dump
  // writes with "> " and is not matched.
  for (const auto& c : takeCommands())
    if (c.program == "bash" && c.args.size() == 2 && c.args[1].find(" < ") != std::string::npos)
      imported.push_back(c.args[1]);
  ASSERT_EQ(imported.size(), 1u);
  EXPECT_NE(imported[0].find("/db/shop.sql"), std::string::npos);
  std::scoped_lock lk(stateMu);
  ASSERT_EQ(state.Notices.size(), 1u);
  // All skipped databases share one notice and are listed in alphabetical order, not in the order
  // their dumps were given.
  EXPECT_EQ(
      state.Notices[0].Text,
      "Восстановление s.example: пропущены базы, не принадлежащие сайту: loose, mysql, other");
}

TEST_F(BackupsFixture, AFailedImportPutsTheFilesAndTheDatabasesBack) {
  {
    std::scoped_lock lk(stateMu);
    state.DBs.push_back(DB{"shop2", "shop2", "s", "s.example", "", Time::now()});
  }
  auto made = makeBackup("s.example", BackupKind::full, false);
  ASSERT_TRUE(made.backup);
  const fs::path site = at("/var/www/s/data/www/s.example");
  fs::create_directories(site / "keep");
  std::ofstream(site / "index.php") << "live";
  std::ofstream(site / "keep/k.txt") << "k";
  takeCommands();
  // The index does not name db/shop2.sql, yet shop2 is imported: the import goes by the dump files
  // found after unpacking.
  tarExtract = BackupsFixtureExtract(listing, {"shop", "shop2"});
  std::vector<std::string> imports, sql;
  answer = [&](const Cmd& c) -> RunResult {
    // The closing quote matters: the prefix matches the question about shop but not the one about
    // shop2. So shop exists before the restore and shop2 does not.
    if (c.program == "mysql" && c.input.starts_with("SHOW DATABASES LIKE 'shop'"))
      return RunResult{"shop"};
    if (c.program == "mysql") sql.push_back(c.input);
    if (c.program == "bash" && c.args.size() == 2 && c.args[1].find(" < ") != std::string::npos) {
      // Takes the file name after the last slash; a single quote left from shell quoting is then
      // removed.
      std::string file = c.args[1].substr(c.args[1].rfind('/') + 1);
      std::erase(file, '\'');
      imports.push_back(file);
      // The second database of the archive breaks half-way.
      if (c.args[1].find("/x/db/shop2.sql") != std::string::npos)
        return failed("bash", "ERROR 1064 (42000) at line 3", 1);
      return RunResult{};
    }
    return play(c);
  };
  auto st = restoreBackup(made.backup->ID);
  ASSERT_FALSE(st);
  // The message names the step that failed, the import of shop2, and says that files and databases
  // are back in their former state.
  EXPECT_EQ(st.error().text,
            "Восстановление остановлено на шаге «импорт базы shop2»: bash: exit status 1; файлы и "
            "базы сайта возвращены к прежнему состоянию");
  // The files are the old ones, nothing of the archive's is left.
  EXPECT_EQ(slurp(site / "index.php"), "live");
  EXPECT_EQ(slurp(site / "keep/k.txt"), "k");
  EXPECT_FALSE(fs::exists(site / "sub"));
  for (const auto& e : fs::directory_iterator(site.parent_path()))
    EXPECT_EQ(e.path().filename(), "s.example") << "left beside the site";
  // shop (existed) comes back from its dump; shop2 (did not exist) is dropped again.
  EXPECT_EQ(imports, (std::vector<std::string>{"shop.sql", "shop2.sql", "shop.sql"}));
  // The database is dropped and created again before its old dump is loaded, so tables that came
  // from the archive do not stay behind.
  EXPECT_NE(std::find(sql.begin(), sql.end(),
                      "DROP DATABASE IF EXISTS `shop`; CREATE DATABASE `shop` CHARACTER SET "
                      "utf8mb4;"),
            sql.end());
  EXPECT_NE(std::find(sql.begin(), sql.end(), "DROP DATABASE IF EXISTS `shop2`;"), sql.end());
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(BackupsFixture, ASiteRootBehindALinkIsNeitherCopiedNorRestored) {
  // The copy is made while the root is still an ordinary folder, so the second half of the test
  // has an archive to restore.
  auto made = makeBackup("s.example", BackupKind::full, false);
  ASSERT_TRUE(made.backup);
  fs::create_directories(at("/root/secret"));
  std::ofstream(at("/root/secret/shadow")) << "root only";
  struct Case {
    std::string name, linked, step;
  } cases[] = {
      {"the root itself", "/var/www/s/data/www/s.example", "/var/www/s/data/www/s.example"},
      {"a folder on its way", "/var/www/s/data/www", "/var/www/s/data/www"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a link without following it, so the folder the previous case pointed at
    // keeps its content.
    fs::remove_all(at("/var/www/s"));
    fs::create_directories(at(c.linked).parent_path());
    fs::create_directory_symlink(at("/root/secret"), at(c.linked));
    {
      std::scoped_lock lk(stateMu);
      state.Notices.clear();
      // The site is put into the running set first, as whoever starts a manual run does;
      // manualBackups takes it out again.
      runningBackups = {"s.example"};
    }
    takeCommands();
    manualBackups({"s.example"}, BackupKind::full, "admin", "192.0.2.7");
    const std::string err =
        "Корень сайта /var/www/s/data/www/s.example — символическая ссылка или "
        "путь к нему идёт через ссылку (" +
        c.step + "): файлы сайта не копируются и не восстанавливаются";
    {
      std::scoped_lock lk(stateMu);
      ASSERT_EQ(state.Notices.size(), 1u);
      EXPECT_EQ(state.Notices[0].Text, "Резервная копия s.example не создана: " + err);
    }
    // The dump is a bash command too, so its absence shows that the link is noticed before the
    // databases are dumped.
    for (const auto& cmd : takeCommands()) EXPECT_NE(cmd.program, "bash") << cmd.line;
    // Restoring over it is refused before anything is put in place.
    tarExtract = BackupsFixtureExtract(listing, {});
    auto st = restoreBackup(made.backup->ID);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, err);
    // tar may still unpack into the work directory, but no step runs in the site's folder.
    for (const auto& cmd : takeCommands()) EXPECT_NE(cmd.program, "runuser") << cmd.line;
    EXPECT_EQ(slurp(at("/root/secret/shadow")), "root only");
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(BackupsFixture, ADeviceNodeInTheArchiveLeavesTheSiteAlone) {
  auto made = makeBackup("s.example", BackupKind::full, false);
  ASSERT_TRUE(made.backup);
  const fs::path site = at("/var/www/s/data/www/s.example");
  std::ofstream(site / "index.php") << "live";
  setRunner([this](const Cmd& c) {
    if (c.program == "tar" && !indexOf(c).empty()) {
      std::ofstream(indexOf(c)) << listing;
      fs::create_directories(intoOf(c) + "/files");
      return RunResult{};
    }
    if (isScript(c, "zeni-restore-devices")) {
      // Status 3 with a member's name as output is how the script reports a device node; the name
      // ends up in the error text.
      return streamed(c, failed("bash", "files/sda", 3));
    }
    return play(c);
  });
  EXPECT_EQ(restoreBackup(made.backup->ID).error().text,
            "Архив копии повреждён или чужой: files/sda — файл устройства");
  EXPECT_EQ(slurp(site / "index.php"), "live");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(BackupsFixture, RestoreRefusesLinksWhereDirectoriesBelong) {
  auto made = makeBackup("s.example", BackupKind::full, false);
  ASSERT_TRUE(made.backup);
  setRunner([this](const Cmd& c) {
    if (c.program == "tar" && !indexOf(c).empty()) {
      std::ofstream(indexOf(c)) << listing;
      // A test that follows links would take this for a directory, so restoring has to examine the
      // entry itself.
      fs::create_directory_symlink("/etc", intoOf(c) + "/files");
      return RunResult{};
    }
    return play(c);
  });
  auto st = restoreBackup(made.backup->ID);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "Архив копии повреждён или чужой: files не каталог");
}

TEST_F(BackupsFixture, LookupsAndDeletion) {
  EXPECT_EQ(restoreBackup("nope").error().text, "Копия не найдена");
  EXPECT_EQ(deleteBackup("nope").error().text, "Копия не найдена");
  EXPECT_EQ(makeBackup("missing.example", BackupKind::full, false).status.error().text,
            "Сайт не найден");
  auto made = makeBackup("s.example", BackupKind::full, false);
  ASSERT_TRUE(made.backup);
  {
    std::scoped_lock lk(stateMu);
    // Records and archives outlive their site. Restoring then asks for the site to be created
    // again, while deleting the copy below still works.
    state.Sites.clear();
  }
  EXPECT_EQ(restoreBackup(made.backup->ID).error().text,
            "Сайт s.example не существует — создайте его заново, затем восстановите копию");
  ASSERT_TRUE(deleteBackup(made.backup->ID));
  EXPECT_FALSE(fs::exists(at(made.backup->File)));
  EXPECT_TRUE(backups().empty());
}

TEST_F(BackupsFixture, DeletionNeverRemovesFilesOutsideTheBackupFolder) {
  fs::create_directories(at("/etc"));
  std::ofstream(at("/etc/important")) << "x";
  {
    std::scoped_lock lk(stateMu);
    Backup b;
    b.ID = "t1";
    // The path begins with the backup folder, so comparing prefixes would accept it, but the three
    // ".." steps lead to /etc/important.
    b.File = "/var/backups/zenivolta/../../../etc/important";
    state.Backups.push_back(b);
  }
  // Deleting reports success although the file outside the folder is left alone.
  ASSERT_TRUE(deleteBackup("t1"));
  EXPECT_TRUE(fs::exists(at("/etc/important")));
}

TEST_F(BackupsFixture, AManualRunLeavesTheRunningSetNoticesFailuresAndJournalsEachSite) {
  {
    std::scoped_lock lk(stateMu);
    runningBackups = {"s.example", "gone.example"};
  }
  manualBackups({"s.example", "gone.example"}, BackupKind::files, "admin", "192.0.2.7");
  {
    std::scoped_lock lk(stateMu);
    // Both names leave the set, the one that failed as well; a name left behind would keep its
    // site marked as running.
    EXPECT_TRUE(runningBackups.empty());
    // Only the failure gives a notice. The successful copy shows in the records and the journal.
    ASSERT_EQ(state.Notices.size(), 1u);
    EXPECT_EQ(state.Notices[0].Text, "Резервная копия gone.example не создана: Сайт не найден");
    ASSERT_EQ(state.Backups.size(), 1u);
    EXPECT_EQ(state.Backups[0].Kind, BackupKind::files);
  }
  std::string ops = slurp(dir / "home/var/ops.jsonl");
  // The raw strings use the delimiter x because the text contains a closing bracket followed by a
  // quote, which would end a plain raw string too early.
  EXPECT_NE(
      ops.find(
          R"x("user":"admin","ip":"192.0.2.7","action":"Резервная копия (готово)","object":"s.example","status":"ok")x"),
      std::string::npos)
      << ops;
  EXPECT_NE(ops.find(R"x("object":"gone.example","status":"error","error":"Сайт не найден")x"),
            std::string::npos)
      << ops;
}

}  // namespace
