/*
 * Pins down the path, name, mode, archive and text rules behind the file manager with in-memory
 * calls alone: no file is touched and no command is run, since a built command is compared as a
 * program plus its argument vector. Refusals are checked through errOf, which turns a Status or a
 * Result into its error text, so a test names the exact message it expects. The tests share no
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files/model.h"

using namespace zv;

namespace {

// Success gives "", so comparing with a message fails both on another error and on an unexpected
// success.
std::string errOf(const Status& s) {
  return s ? "" : s.error().text;
}
template <class T>
std::string errOf(const Result<T>& r) {
  return r ? "" : r.error().text;
}

}  // namespace

TEST(FilesModel, RequestPathsAreConfined) {
  struct Case {
    std::string in, want;  // want "" = refused with "Неверный путь"
  };
  // Explicit lengths keep the NUL inside the string; a plain literal would end at it and test a
  // different path. An empty request falls back to /var/www, while other paths must start with a
  // slash. In "/var/www/../../etc" the two ".." drop www and then var, leaving /etc; at the root,
  // ".." has nothing left to drop.
  const std::vector<Case> cases = {
      {"", "/var/www"},
      {"/", "/"},
      {"/var/www/shop/", "/var/www/shop"},
      {"/var//www/./shop", "/var/www/shop"},
      {"/var/www/../../etc", "/etc"},  // lexical: the administrator may go anywhere
      {"/../../..", "/"},
      {"var/www", ""},
      {"./x", ""},
      {"../etc/passwd", ""},
      {std::string("/var/www/a\0b", 12), ""},
      {std::string("/\0", 2), ""},
      {"/var/www/\xff\xfe", "/var/www/\xff\xfe"},  // not UTF-8, still a Linux name
      {"/" + std::string(5000, 'a'), "/" + std::string(5000, 'a')},
  };
  for (const auto& c : cases) {
    auto r = cleanRequestPath(c.in);
    if (c.want.empty()) {
      EXPECT_EQ(errOf(r), "Неверный путь") << c.in;
    } else {
      // ASSERT stops the test here, because the next line dereferences the result.
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(FilesModel, NamesTargetsAndRefusedDeletes) {
  for (const std::string& bad :
       std::vector<std::string>{"", ".", "..", "a/b", "/", std::string("a\0b", 3)})
    EXPECT_EQ(errOf(checkEntryName(bad)), "Неверное имя") << bad;
  EXPECT_TRUE(checkEntryName("новый файл.txt"));

  // A bare new name stays in the folder of the old path, and an absolute target is cleaned and
  // used as it is. A relative target with a slash is refused, so "sub/new" cannot pass for either
  // form.
  EXPECT_EQ(*renameTarget("/var/www/a/old", "new"), "/var/www/a/new");
  EXPECT_EQ(*renameTarget("/var/www/a/old", "/tmp/x/../y"), "/tmp/y");
  EXPECT_EQ(errOf(renameTarget("/var/www/a/old", "sub/new")), "Неверное имя");
  EXPECT_EQ(errOf(renameTarget("/var/www/a/old", "..")), "Неверное имя");

  for (const std::string& p :
       std::vector<std::string>{"/", "/etc", "/var", "/var/www", "/usr/local", "/home"})
    EXPECT_TRUE(deleteRefused(p)) << p;
  // Refusal covers the listed folders themselves, not their contents: /var/www is protected,
  // /var/www/shop may be deleted.
  for (const std::string& p :
       std::vector<std::string>{"/var/www/shop", "/usr/local/bin", "/etc/nginx"})
    EXPECT_FALSE(deleteRefused(p)) << p;
}

TEST(FilesModel, ModesAndOwners) {
  for (const std::string& ok : std::vector<std::string>{"0644", "755", "07777", "0", "4755"})
    EXPECT_TRUE(checkMode(ok)) << ok;
  // Length counts as well as value: "000000" is zero but has six digits. "17777" has five digits
  // without the leading zero that "07777" has. "-R" must not get through, since chmod would read
  // it as an option.
  for (const std::string& bad :
       std::vector<std::string>{"", "0888", "17777", "0o644", "-R", "644 ", "rwx", "000000"})
    EXPECT_EQ(errOf(checkMode(bad)), "Права в виде 0644") << bad;

  // A user given alone also becomes the group.
  EXPECT_EQ(*ownerSpec("shop"), "shop:shop");
  EXPECT_EQ(*ownerSpec("shop:www-data"), "shop:www-data");
  // Values starting with a dash would be options to chown, and ":root" names no user. The 33
  // letters check the upper length limit.
  for (const std::string& bad :
       std::vector<std::string>{"", "Shop", "1shop", "-R", "--reference=/etc", ":root", "a b",
                                std::string(33, 'a'), "шоп"})
    EXPECT_EQ(errOf(ownerSpec(bad)), "Неверный владелец") << bad;
}

TEST(FilesModel, SiteTrees) {
  const std::vector<std::string> users = {"shop", "example"};
  // The last argument says whether the home folder itself counts as part of the tree; paths below
  // it count either way. The match ends at a path component, so /var/www/shopper is not taken for
  // shop.
  EXPECT_EQ(siteTreeUser("/var/www/shop/data/www", users, false), "shop");
  EXPECT_EQ(siteTreeUser("/var/www/shop", users, false), "");
  EXPECT_EQ(siteTreeUser("/var/www/shop", users, true), "shop");
  EXPECT_EQ(siteTreeUser("/var/www/shopper/x", users, true), "");
  EXPECT_EQ(siteTreeUser("/var/www", users, true), "");
  EXPECT_EQ(siteTreeUser("/home/shop/x", users, true), "");
}

TEST(FilesModel, ArchiveKindsAndCommands) {
  EXPECT_EQ(archiveKind("/a/B.ZIP"), ArchiveKind::Zip);
  for (const std::string& t : std::vector<std::string>{"/a/x.tar.gz", "/a/x.TGZ", "/a/x.tar",
                                                       "/a/x.tar.bz2", "/a/x.tar.xz"})
    EXPECT_EQ(archiveKind(t), ArchiveKind::Tar) << t;
  // A .gz that is not a .tar.gz holds one compressed file, so it is gunzipped rather than given to
  // tar.
  EXPECT_EQ(archiveKind("/a/x.sql.gz"), ArchiveKind::Gunzip);
  EXPECT_EQ(archiveKind("/a/x.rar"), ArchiveKind::Unknown);

  using V = std::vector<std::string>;
  // An empty user means no runuser wrapper. Run as root, tar would by default restore the owners
  // and modes stored in the archive, and the two --no-same flags turn that off.
  auto asRoot = extractCommand(ArchiveKind::Tar, "/srv/a.tar", "/srv", "");
  EXPECT_EQ(asRoot.program, "tar");
  EXPECT_EQ(asRoot.args,
            (V{"-xf", "/srv/a.tar", "-C", "/srv", "--no-same-owner", "--no-same-permissions"}));
  // With a user the same kind of command is wrapped in runuser, and "--" keeps it from parsing the
  // options of unzip. The -o makes unzip overwrite without stopping to ask.
  auto asUser = extractCommand(ArchiveKind::Zip, "/var/www/shop/a.zip", "/var/www/shop", "shop");
  EXPECT_EQ(asUser.program, "runuser");
  EXPECT_EQ(asUser.args, (V{"-u", "shop", "--", "unzip", "-o", "-q", "/var/www/shop/a.zip", "-d",
                            "/var/www/shop"}));

  // The archive name starts with a dash on purpose: it has to come out as "./-evil.zip", or zip
  // would take it for options.
  CompressPlan zip{"/srv/d", "-evil.zip", {"./-rf", "./b"}, true};
  auto z = compressCommand(zip, "");
  EXPECT_EQ(z.program, "bash");
  // Bash is used to change folder before zip runs. "zenivolta" fills $0, "/srv/d" is $1 and is
  // dropped by shift, and "$@" is then the archive and its members. Names travel as arguments and
  // never become part of the script text.
  EXPECT_EQ(z.args, (V{"-c", "cd \"$1\" && shift && zip -rqy \"$@\"", "zenivolta", "/srv/d",
                       "./-evil.zip", "./-rf", "./b"}));
  // The zip flag alone picks the tool: the name x.tar still gets gzip through -czf.
  CompressPlan tgz{"/srv/d", "x.tar", {"./a"}, false};
  EXPECT_EQ(compressCommand(tgz, "shop").args,
            (V{"-u", "shop", "--", "tar", "-czf", "/srv/d/x.tar", "-C", "/srv/d", "./a"}));
}

TEST(FilesModel, CompressPlans) {
  // 1700000000 is 14 November 2023, 22:13:20 UTC, the source of the date in the default archive
  // name.
  Time now = Time::fromUnix(1700000000);
  // The trailing slash of "/srv/d/b/" is dropped before the path is split, giving the folder
  // /srv/d and the member ./b.
  auto p = planCompress({"/srv/d/a", "/srv/d/b/"}, "", now);
  ASSERT_TRUE(p) << errOf(p);
  EXPECT_EQ(p->dir, "/srv/d");
  EXPECT_EQ(p->members, (std::vector<std::string>{"./a", "./b"}));
  EXPECT_TRUE(p->name.starts_with("archive-20231114-") && p->name.ends_with(".tar.gz")) << p->name;
  EXPECT_FALSE(p->zip);
  EXPECT_TRUE(planCompress({"/srv/d/a"}, "X.Zip", now)->zip);

  EXPECT_EQ(errOf(planCompress({}, "x.zip", now)), "Не выбраны файлы");
  EXPECT_EQ(errOf(planCompress({"/srv/d/a"}, "../x.zip", now)), "Неверное имя архива");
  EXPECT_EQ(errOf(planCompress({"/srv/d/a"}, std::string("x\0.zip", 6), now)),
            "Неверное имя архива");
  EXPECT_EQ(errOf(planCompress({"/srv/d/a", "/srv/e/b"}, "x.zip", now)),
            "Файлы должны быть в одной папке");
  // A relative path has no folder to compare with and gets the same message as files from two
  // folders.
  EXPECT_EQ(errOf(planCompress({"/srv/d/a", "relative"}, "x.zip", now)),
            "Файлы должны быть в одной папке");
}

TEST(FilesModel, AttachmentNames) {
  // Escaping works byte by byte on UTF-8, so "о" becomes %D0%BE. A space becomes %20, not a plus
  // sign.
  EXPECT_EQ(urlEscape("отчёт 1.txt"), "%D0%BE%D1%82%D1%87%D1%91%D1%82%201.txt");
  EXPECT_EQ(urlEscape("a-b_c.d~"), "a-b_c.d%7E");
}

TEST(FilesModel, UploadNamesAndText) {
  // Only the last path component survives, which discards any folders sent along with the name.
  EXPECT_EQ(*uploadName("../../etc/passwd"), "passwd");
  EXPECT_EQ(*uploadName("C:/Users/a/file.txt"), "file.txt");
  EXPECT_EQ(*uploadName("dir/"), "dir");
  for (const std::string& bad : std::vector<std::string>{"", "/", ".", "..", "../.."})
    EXPECT_EQ(errOf(uploadName(bad)), "Неверное имя файла") << bad;

  EXPECT_TRUE(validUTF8("Привет, мир ✓ 😀"));
  // In order: a byte that never occurs in UTF-8, an overlong slash, the surrogate U+D800, a
  // three-byte sequence cut after two, and U+110000, one past the last code point.
  for (const std::string& bad :
       std::vector<std::string>{"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xe2\x82", "\xf4\x90\x80\x80"})
    EXPECT_FALSE(validUTF8(bad));
}

TEST(FilesModel, ListingOrder) {
  std::vector<FileStat> rows;
  for (auto [name, dir] : std::vector<std::pair<std::string, bool>>{{"b.txt", false},
                                                                    {"Zeta", true},
                                                                    {"A.txt", false},
                                                                    {"alpha", true},
                                                                    {"Яблоко", false},
                                                                    {"яма", false}})
    rows.push_back(FileStat{.name = name, .dir = dir});
  // Folders come before files, and case is ignored within each group: "alpha" precedes "Zeta"
  // although "Z" is the smaller byte.
  sortRows(rows);
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Zeta", "A.txt", "b.txt", "Яблоко", "яма"}));
  // Only the nine permission bits are shown: the file type in 0100644 and the setuid bit in 04755
  // are masked off.
  EXPECT_EQ(modeText(0100644), "0644");
  EXPECT_EQ(modeText(04755), "0755");
}
