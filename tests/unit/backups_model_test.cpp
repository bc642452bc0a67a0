// The pure rules of backups: names, tar's arguments and exit, archive listings, retention and
// the remote storage's URLs, credentials line and form rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include "backups/model.h"
#include "core/json.h"
#include "core/names.h"
#include "core/run.h"
#include "support/scratch.h"

using namespace zv;

namespace {

TEST(BackupNames, IDAndFile) {
  // Months count from 1 here, unlike in the C library's tm: 3 is March. Every part is padded with
  // zeros, so 4:05:09 becomes "040509" and IDs sort by time.
  LocalTm t{2026, 3, 7, 4, 5, 9};
  EXPECT_EQ(backupID(t, "0a1f"), "20260307-040509-0a1f");
  EXPECT_EQ(backupFile("shop.example.com", "20260307-040509-0a1f"),
            "/var/backups/zenivolta/shop.example.com_20260307-040509-0a1f.tar.gz");
  // An ID becomes part of a file name, so dots, slashes, blanks and percent signs are refused, and
  // so are an empty one and one of 65 characters. It need not look like a generated ID: "b1"
  // passes.
  for (auto [id, ok] : std::vector<std::pair<std::string, bool>>{{"20260307-040509-0a1f", true},
                                                                 {"b1", true},
                                                                 {"", false},
                                                                 {"../../etc/passwd", false},
                                                                 {"b1/../x", false},
                                                                 {"a b", false},
                                                                 {std::string(65, 'a'), false},
                                                                 {"x%00", false}})
    EXPECT_EQ(plausibleBackupID(id), ok) << id;
}

TEST(BackupKinds, EmptyIsFullAndUnknownIsRefused) {
  struct Case {
    std::string in;
    std::optional<BackupKind> want;  // none: refused
  } cases[] = {
      {"", BackupKind::full},  {"full", BackupKind::full}, {"files", BackupKind::files},
      {"db", BackupKind::db},  {"weird", std::nullopt},    {"FULL", std::nullopt},
      {"db;rm", std::nullopt}, {"files ", std::nullopt},
  };
  // The comparison is exact: capitals or a trailing blank make a kind unknown. Only an empty value
  // has a default.
  for (const auto& c : cases) {
    auto k = parseBackupKind(c.in);
    if (!c.want) {
      ASSERT_FALSE(k) << c.in;
      EXPECT_EQ(k.error().text, "Неизвестный вид копии") << c.in;
      EXPECT_TRUE(k.error().isUser()) << c.in;
    } else {
      ASSERT_TRUE(k) << c.in;
      EXPECT_EQ(*k, *c.want) << c.in;
    }
  }
  EXPECT_TRUE(kindHasFiles(BackupKind::full) && kindHasDumps(BackupKind::full));
  EXPECT_FALSE(kindHasFiles(BackupKind::db));
  EXPECT_FALSE(kindHasDumps(BackupKind::files));
}

// Older builds stored any kind a request named, and it behaved like "full": such a record still
// loads (as full) instead of making the whole state file unreadable.
TEST(BackupKinds, AnOldRecordWithAnUnknownKindLoadsAsFull) {
  Backup b;
  ASSERT_TRUE(decodeInto(R"({"id":"b1","kind":"weird"})", b));
  EXPECT_EQ(b.Kind, BackupKind::full);
  // A known kind still loads as itself, so the fallback covers unknown values only.
  ASSERT_TRUE(decodeInto(R"({"id":"b1","kind":"db"})", b));
  EXPECT_EQ(b.Kind, BackupKind::db);
}

// The archive script run for real: root's part and the site user's part make one archive that
// tar reads to its end without being told to skip zero blocks, and the site's files are read
// with the user's rights only (a root-only file inside the tree stops the copy instead of
// landing in it; a link to a root-only file is stored as the link).
// The script runs for real (bash, tar) on a scratch site owned by nobody.
class BackupScript : public zv::testing::ScratchRoot {
 protected:
  BackupScript() : ScratchRoot("backup-script") {}
  void SetUp() override {
    ScratchRoot::SetUp();
    // The user nobody has to pass through this folder to reach the site; without search permission
    // tar would fail for the wrong reason.
    std::filesystem::permissions(dir, std::filesystem::perms(0755));
    std::filesystem::create_directories(dir / "work/db");
    std::ofstream(dir / "work/meta.json") << "{}";
    std::ofstream(dir / "work/db/shop.sql") << "-- Dump completed\n";
    std::filesystem::create_directories(dir / "site/sub");
    std::ofstream(dir / "site/index.php") << "<?php";
    std::ofstream(dir / "site/sub/a.txt") << "a";
    // tar stores the link itself, which needs no right to read the file it points to.
    std::filesystem::create_symlink("/etc/shadow", dir / "site/shadow-link");
    // Changing the owner needs root, and the assertion ends the test at once without it. The colon
    // with nothing after it also sets the group to nobody's login group.
    ASSERT_EQ(std::system(("chown -R nobody: " + (dir / "site").string()).c_str()), 0);
  }
  // Runs the real script with gzip. An empty user means a copy without the site's files.
  RunResult make(const std::string& user) {
    Cmd c;
    c.program = "bash";
    c.args = backupScriptArgs((dir / "a.tar.gz").string(), (dir / "work").string(),
                              (dir / "site").string(), user, "gzip");
    // One test looks for tar's "Permission denied", which another language setting would
    // translate.
    c.env = {"LC_ALL=C"};
    return execCommand(c);
  }
  std::string listing() {
    Cmd c;
    c.program = "tar";
    c.args = tarListArgs((dir / "a.tar.gz").string(), false);
    auto r = execCommand(c);
    // The status matters as much as the names: if the two parts were joined badly, tar could print
    // some names and still fail.
    EXPECT_TRUE(r.ok()) << r.out;
    // Members of a folder come in the order the file system lists them.
    std::vector<std::string> names;
    for (auto l : splitLines(r.out)) names.emplace_back(l);
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& n : names) out += n + "\n";
    return out;
  }
};

TEST_F(BackupScript, RootsPartAndTheUsersPartMakeOneArchive) {
  auto r = make("nobody");
  ASSERT_TRUE(r.ok()) << r.err->text;
  EXPECT_EQ(listing(),
            "db/\ndb/shop.sql\nfiles/\nfiles/index.php\nfiles/shadow-link\nfiles/sub/\n"
            "files/sub/a.txt\nmeta.json\n");
  // Kind "db": no user, no files, still a whole archive.
  r = make("");
  // Both runs write to the same path, so a listing without files/ also shows that the second
  // archive replaced the first.
  ASSERT_TRUE(r.ok()) << r.err->text;
  EXPECT_EQ(listing(), "db/\ndb/shop.sql\nmeta.json\n");
}

TEST_F(BackupScript, TheSiteIsReadWithTheUsersRightsOnly) {
  // The file is created after the chown in SetUp, so it belongs to root, and with mode 0600 nobody
  // cannot open it.
  std::ofstream(dir / "site/secret") << "root only";
  std::filesystem::permissions(dir / "site/secret", std::filesystem::perms(0600));
  auto r = make("nobody");
  // tar ends with 2 when it cannot read a file, and the script has to pass that status on although
  // the tar runs as another user inside it.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("secret: Cannot open: Permission denied"), std::string::npos) << r.out;
}

TEST(BackupTar, ListAndExtractArguments) {
  using V = std::vector<std::string>;
  // P makes tar show names as stored, leading slash included, so the checks see what is really in
  // the archive. With pigz the z is dropped, since the compressor is named separately.
  EXPECT_EQ(tarListArgs("/a.tar.gz", false), (V{"-tzPf", "/a.tar.gz"}));
  EXPECT_EQ(tarListArgs("/a.tar.gz", true),
            (V{"--use-compress-program=pigz", "-tPf", "/a.tar.gz"}));
  // There is no P here, so tar keeps its own guard against absolute names and "..". The v output
  // goes to the index file, which restore reads afterwards.
  EXPECT_EQ(tarExtractArgs("/a.tar.gz", "/w", "/l", false),
            (V{"-xzv", "--index-file=/l", "-f", "/a.tar.gz", "-C", "/w", "--no-same-owner"}));
  EXPECT_EQ(tarExtractArgs("/a.tar.gz", "/w", "/l", true),
            (V{"--use-compress-program=pigz", "-xv", "--index-file=/l", "-f", "/a.tar.gz", "-C",
               "/w", "--no-same-owner"}));
}

TEST(BackupTar, OnlyExitCodesDecide) {
  struct Case {
    int status;
    std::string out;
    bool ok;
  } cases[] = {
      {0, "", true},
      {1, "tar: ./log: file changed as we read it", true},
      // A full disk prints the same warning for another file and still fails with 2.
      {2,
       "tar: ./log: file changed as we read it\ntar: /b/a.tar.gz: Cannot write: No space left on "
       "device",
       false},
      {1, "tar: ./x: file removed before we read it", false},
      {-1, "file changed as we read it", false},  // killed at the limit
      {1, "", false},
  };
  // Status 0 passes and status 1 passes only with the warning about a changed file. With any other
  // status the text does not matter, so the same warning with 2 or -1 is still a failure.
  for (const auto& c : cases) EXPECT_EQ(tarSucceeded(c.status, c.out), c.ok) << c.out;
}

TEST(BackupListing, RestoreRefusesForeignMembers) {
  // Allowed are meta.json, which must be present, dumps directly in db/, and names under files/.
  // The slash counts: "files2/x" only shares the letters, and "./files/x" is refused although it
  // would lead to the same place.
  struct Case {
    std::string listing;
    bool ok;
  } cases[] = {
      {"meta.json\ndb/\ndb/shop.sql\nfiles/\nfiles/.htaccess\nfiles/a/b.php\n", true},
      {"meta.json\ndb/\n", true},
      {"db/\nfiles/\n", false},  // no description: not one of ours
      {"meta.json\ndb/\n/etc/passwd\n", false},
      {"meta.json\nfiles/../../etc/cron.d/x\n", false},
      {"meta.json\n../x\n", false},
      {"meta.json\ndb/x/y.sql\n", false},
      {"meta.json\nevil.sh\n", false},
      {"meta.json\nfiles2/x\n", false},
      {"meta.json\n./files/x\n", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(checkRestoreListing(c.listing).has_value(), c.ok) << c.listing;
  // A name the line reader had to cut is never judged by its harmless head.
  RestoreListingCheck check;
  // The description goes in first, so the refusal can only come from the second name. Passing true
  // marks a name as cut, and the message shows the cut with an ellipsis.
  check.member("meta.json");
  check.member("files/aaaa", true);
  EXPECT_EQ(check.finish().error().text, "Архив копии повреждён или чужой: files/aaaa…");
}

TEST(BackupListing, MadeArchiveHoldsWhatItsKindPromises) {
  // Each entry is a database and its server, where an empty server is the default one. The server
  // does not affect the dump's file name.
  std::vector<SiteDB> dbs = {{"shop", ""}, {"blog", "mysql8"}};
  std::string full = "meta.json\ndb/\ndb/shop.sql\ndb/blog.sql\nfiles/\nfiles/index.php\n";
  EXPECT_TRUE(checkMadeListing(full, BackupKind::full, dbs));
  auto missing = checkMadeListing("meta.json\ndb/\ndb/shop.sql\nfiles/\n", BackupKind::full, dbs);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "в архиве нет db/blog.sql");
  // For a copy of files alone the dumps are not expected, although the site has databases. The
  // full copy below is refused because files/ is missing.
  EXPECT_TRUE(checkMadeListing("meta.json\ndb/\nfiles/\n", BackupKind::files, dbs));
  EXPECT_FALSE(
      checkMadeListing("meta.json\ndb/\ndb/shop.sql\ndb/blog.sql\n", BackupKind::full, dbs));
  EXPECT_TRUE(checkMadeListing("meta.json\ndb/\n", BackupKind::db, {}));
}

TEST(BackupListing, DumpNames) {
  EXPECT_EQ(dumpName("shop.sql"), "shop");
  // The ending is optional, and what remains may hold letters, digits and underscores. These names
  // end up in SQL and shell commands, so a hyphen, a blank, an empty name or 65 characters give no
  // name at all.
  EXPECT_EQ(dumpName("shop_2"), "shop_2");
  EXPECT_EQ(dumpName("sh-op.sql"), std::nullopt);
  EXPECT_EQ(dumpName("a b.sql"), std::nullopt);
  EXPECT_EQ(dumpName(".sql"), std::nullopt);
  EXPECT_EQ(dumpName(std::string(65, 'a') + ".sql"), std::nullopt);
  // The closing line is the proof: a dump that broke off in the middle of a statement, as in the
  // next check, does not have it.
  EXPECT_TRUE(dumpComplete("INSERT ...;\n-- Dump completed on 2026-12-14  3:00:01\n"));
  EXPECT_FALSE(dumpComplete("INSERT INTO `t` VALUES (1,"));
}

TEST(BackupMeta, KeysSortedAndDbsNullWhenNone) {
  Site s;
  s.Domain = "a.example";
  s.Root = "/var/www/a";
  std::string meta = metaJSON(Time::fromUnix(0), "", {}, BackupKind::files, s);
  auto v = json::parse(meta).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : v) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"created", "custom_nginx", "db_servers", "dbs", "kind",
                                            "site"}));
  // No databases are written as null and not as an empty list, so a reader has to accept both.
  EXPECT_TRUE(v["dbs"].is_null());
  EXPECT_EQ(v["site"].as_object()["root"], "/var/www/a");
  EXPECT_NE(meta.find("\n \"created\""), std::string::npos);  // one blank per level
  auto with =
      json::parse(metaJSON(Time::now(), "x", {{"shop", ""}, {"b", "m8"}}, BackupKind::full, s));
  // The databases keep the order they were given in, shop before b, both in the list and in the
  // object that maps them to servers. Only the keys of the outer object are sorted.
  EXPECT_EQ(json::serialize(with.at("dbs")), R"(["shop","b"])");
  EXPECT_EQ(json::serialize(with.at("db_servers")), R"({"shop":"","b":"m8"})");
}

// Ages count back from a fixed moment and not from the clock, so the order is the same on every
// run: a larger hoursAgo is an older copy.
Backup bk(const std::string& id, const std::string& site, int hoursAgo, bool automatic,
          const std::string& checkErr = "") {
  Backup b;
  b.ID = id;
  b.Site = site;
  b.Auto = automatic;
  b.Created = Time::fromUnix(1'800'000'000 - hoursAgo * 3600);
  b.CheckErr = checkErr;
  return b;
}

TEST(BackupRetention, Table) {
  using V = std::vector<std::string>;
  // Going from new to old, the site's good automatic copies fill the places. Once keep of them are
  // found, every older automatic copy goes, failed ones included. With keep 2, a1 and a2 fill both
  // places, so the failed a3 goes; if the failed copy is the newest, nothing goes.
  struct Case {
    std::string name;
    std::vector<Backup> all;
    int64_t keep;
    V victims;
  } cases[] = {
      {"keep 3 of 4 autos, manual untouched",
       {bk("a1", "s", 96, true), bk("m1", "s", 200, false), bk("a2", "s", 72, true),
        bk("a3", "s", 48, true), bk("a4", "s", 24, true)},
       3,
       {"a1"}},
      {"other sites untouched",
       {bk("a1", "s", 3, true), bk("o1", "o", 90, true), bk("o2", "o", 91, true)},
       1,
       {}},
      {"fewer than keep", {bk("a1", "s", 3, true)}, 7, {}},
      {"a failed copy takes no place",
       {bk("a1", "s", 1, true, "в архиве нет db/shop.sql"), bk("a2", "s", 2, true),
        bk("a3", "s", 3, true)},
       2,
       {}},
      {"a failed copy goes once enough good copies are newer",
       {bk("a1", "s", 1, true), bk("a2", "s", 2, true),
        bk("a3", "s", 3, true, "архив не читается")},
       2,
       {"a3"}},
      {"older good copies kept when the new ones failed",
       {bk("n1", "s", 1, true, "x"), bk("n2", "s", 2, true, "x"), bk("g1", "s", 30, true),
        bk("g2", "s", 31, true)},
       2,
       {}},
  };
  for (const auto& c : cases) EXPECT_EQ(retentionVictims(c.all, "s", c.keep), c.victims) << c.name;
}

TEST(BackupFTPNames, URLsAndPaths) {
  // Port 0 becomes 21 and the folder gets exactly one slash at each end. Other bytes are
  // percent-encoded one by one, so a Cyrillic letter takes two codes; a bare "?" or "#" would end
  // the path. An IPv6 address needs brackets to separate it from the port.
  struct Case {
    BackupFTP f;
    std::string base;
  } cases[] = {
      {{"ftp.example.com", 0, "u", "p", "", false}, "ftp://ftp.example.com:21/"},
      {{"ftp.example.com", 2121, "u", "p", "/", false}, "ftp://ftp.example.com:2121/"},
      {{"h", 21, "u", "p", "/backups/", false}, "ftp://h:21/backups/"},
      {{"h", 21, "u", "p", "a b/копии", false}, "ftp://h:21/a%20b/%D0%BA%D0%BE%D0%BF%D0%B8%D0%B8/"},
      {{"h", 21, "u", "p", "x?y#z", false}, "ftp://h:21/x%3Fy%23z/"},
      {{"::1", 0, "u", "p", "d", false}, "ftp://[::1]:21/d/"},
  };
  for (const auto& c : cases) EXPECT_EQ(ftpBaseURL(c.f), c.base) << c.f.Dir;
  EXPECT_EQ(remotePath("/backups/", "a.tar.gz"), "/backups/a.tar.gz");
  EXPECT_EQ(remotePath("", "a.tar.gz"), "/a.tar.gz");
  EXPECT_EQ(remotePath("//", "a.tar.gz"), "/a.tar.gz");
}

TEST(BackupFTPNames, CurlArguments) {
  using V = std::vector<std::string>;
  BackupFTP f{"h", 0, "user", "secret", "/zenivolta/", true};
  // "--ssl-reqd" makes curl fail when the server offers no TLS, where it could otherwise carry on
  // in plain text with the password.
  EXPECT_EQ(curlCommonArgs("/tmp/zeni-netrc-x", true),
            (V{"-sS", "--fail", "--netrc-file", "/tmp/zeni-netrc-x", "--connect-timeout", "20",
               "--ftp-pasv", "--ssl-reqd", "--tls-max", "1.2"}));
  // The remote name is the last part of the local path, and "--ftp-create-dirs" creates the folder
  // if the server does not have it yet.
  EXPECT_EQ(curlOpArgs(FTPOp::Upload, f, "/var/backups/zenivolta/s_1.tar.gz", ""),
            (V{"--ftp-create-dirs", "-T", "/var/backups/zenivolta/s_1.tar.gz",
               "ftp://h:21/zenivolta/s_1.tar.gz"}));
  EXPECT_EQ(curlOpArgs(FTPOp::Download, f, "/tmp/dl", "/zenivolta/s_1.tar.gz"),
            (V{"-o", "/tmp/dl", "ftp://h:21/zenivolta/s_1.tar.gz"}));
  // Relative to the login directory, like the upload.
  EXPECT_EQ(curlOpArgs(FTPOp::Delete, f, "", "/zenivolta/s_1.tar.gz"),
            (V{"-Q", "DELE zenivolta/s_1.tar.gz", "ftp://h:21/", "-o", "/dev/null"}));
  // "-l" asks for names only. Listing the folder proves the address, the login and access to the
  // folder without transferring an archive.
  EXPECT_EQ(curlOpArgs(FTPOp::Test, f, "", ""),
            (V{"--ftp-create-dirs", "-l", "ftp://h:21/zenivolta/"}));
}

TEST(BackupFTPNames, CredentialsLineQuotesValues) {
  // Read without the C++ escapes, the password pa"ss\word becomes pa\"ss\\word: the quote and the
  // backslash each get a backslash in front, or the value would end early or lose a character.
  EXPECT_EQ(netrcLine({"h", 0, "user", "pa\"ss\\word", "", false}),
            "machine h login \"user\" password \"pa\\\"ss\\\\word\"\n");
  // The address stands here without brackets, unlike in the URL.
  EXPECT_EQ(netrcLine({"::1", 0, "u", "p", "", false}), "machine ::1 login \"u\" password \"p\"\n");
}

TEST(BackupFTPForm, Rules) {
  // For the ftp and both targets a blank or line break in a value is refused, as it could split
  // the line or command it is put into. With local these fields are not used for a transfer, so
  // they do not block saving.
  struct Case {
    std::string name, target, host, user, pass, dir;
    int64_t port;
    std::string err;  // "" = accepted
    std::string wantHost = "", wantPass = "";
  } cases[] = {
      {"bad target", "cloud", "h", "u", "p", "", 0, "Неверное место хранения"},
      {"no target", "", "h", "u", "p", "", 0, "Неверное место хранения"},
      {"target in capitals", "FTP", "h", "u", "p", "", 0, "Неверное место хранения"},
      {"ftps prefix", "ftp", "ftps://backup.example.com ", "u", "p", "/d", 0, "",
       "backup.example.com", "p"},
      {"ftp prefix", "both", "ftp://h", "u", "p", "", 21, "", "h", "p"},
      {"mask keeps stored", "ftp", "h", "u", "•••••", "", 0, "", "h", "stored"},
      {"empty keeps stored", "ftp", "h", "u", "", "", 0, "", "h", "stored"},
      {"blank in password", "ftp", "h", "u", "a b", "", 0,
       "Пробелы и переводы строк в параметрах FTP не допускаются"},
      {"line break in dir", "both", "h", "u", "p", "d\nDELE x", 0,
       "Пробелы и переводы строк в параметрах FTP не допускаются"},
      {"blanks do not block local", "local", "h", "u u", "p p", "d d", 0, "", "h", "p p"},
      {"host with a path", "ftp", "evil.example/x", "u", "p", "", 0,
       "Неверный адрес FTP-сервера: evil.example/x"},
      {"host with credentials", "ftp", "u:p@evil", "u", "p", "", 0,
       "Неверный адрес FTP-сервера: u:p@evil"},
      {"bracketed ipv6", "ftp", "[2001:db8::1]", "u", "p", "", 0, "", "2001:db8::1", "p"},
      {"port too big", "ftp", "h", "u", "p", "", 70000, "Порт FTP — от 1 до 65535"},
  };
  for (const auto& c : cases) {
    FTPForm in{c.target, BackupFTP{c.host, c.port, c.user, c.pass, c.dir, false}};
    // "stored" is the password saved earlier. It is kept when the form sends an empty field or
    // only mask characters, so saving the form unchanged does not overwrite it.
    auto r = normalizeFTPForm(in, "stored");
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text, c.err) << c.name;
      EXPECT_TRUE(r.error().isUser()) << c.name;
      // A refused form holds no value, so the checks below must not read it.
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().text;
    EXPECT_EQ(enumString(r->Target), c.target) << c.name;
    EXPECT_EQ(r->FTP.Host, c.wantHost) << c.name;
    EXPECT_EQ(r->FTP.Pass, c.wantPass) << c.name;
  }
  // One mark per character, so the mask shows the password's length.
  EXPECT_EQ(maskPassword("abc"), "•••");
}

}  // namespace

namespace {
TEST(BackupFTPForm, NewSettingsStartWithExplicitTLS) {
  // Settings that were never filled in are shown with TLS switched on, so plain FTP has to be
  // chosen on purpose.
  EXPECT_TRUE(ftpSettingsShown(BackupFTP{}).TLS);
  // Once filled in, the stored choice is shown as it is, plain FTP included.
  EXPECT_FALSE(ftpSettingsShown(BackupFTP{"h.example", 21, "u", "p", "/", false}).TLS);
  EXPECT_TRUE(ftpSettingsShown(BackupFTP{"h.example", 21, "u", "p", "/", true}).TLS);
}
}  // namespace
