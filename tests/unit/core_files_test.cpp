/*
 * Checks the file helpers against a scratch directory, and the text helpers for paths, lines,
 * domains, random strings and versions on plain values. In the file tests the helpers get absolute
 * paths such as /etc/x.conf, while the expectations look at the same file under the fixture's root
 * on the real disk. The umask and the root prefix are state of the whole process, so the fixture
 * sets a known umask before each test and puts the old one back afterwards. The text helpers need
 * no fixture and mostly run through tables of input and expected result.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>
#include <fstream>
#include <set>

#include "core/files.h"
#include "core/globals.h"
#include "core/names.h"
#include "support/files.h"
#include "support/scratch.h"

using namespace zv;
namespace fs = std::filesystem;

namespace {

using zv::testing_files::modeOf;

class Files : public zv::testing::ScratchRoot {
 protected:
  Files() : ScratchRoot("files") {}
  void SetUp() override {
    ScratchRoot::SetUp();
    root = dir / "root";
    // umask() returns the mask it replaces, so this one call both sets 022 and saves the value for
    // TearDown, which also runs when an ASSERT ends a test early.
    oldMask = umask(022);
  }
  void TearDown() override {
    umask(oldMask);
    ScratchRoot::TearDown();
  }
  fs::path root;
  mode_t oldMask;
};

}  // namespace

TEST_F(Files, PathsLandUnderTheRootAndNeverLeaveIt) {
  EXPECT_EQ(P("/etc/nginx"), root.string() + "/etc/nginx");
  // The surplus ".." steps stop at "/", giving /etc/passwd, and only then does the root go in
  // front. Prefixing first would let the path climb out of the root.
  EXPECT_EQ(P("/etc/../../../etc/passwd"), root.string() + "/etc/passwd");
  EXPECT_EQ(P("/"), root.string());
  // A root of "/" and an empty root both mean no prefix; "/" must not produce "//etc/nginx".
  rootDir = "/";
  EXPECT_EQ(P("/etc/nginx"), "/etc/nginx");
  rootDir = "";
  EXPECT_EQ(P("/etc/nginx"), "/etc/nginx");
}

TEST_F(Files, WriteCreatesParentsAndKeepsTheRequestedMode) {
  umask(077);  // a strict umask must not change what is asked for
  ASSERT_TRUE(writeFile("/etc/nginx/zenivolta/a.conf", "server {}\n", 0644));
  EXPECT_EQ(modeOf(root / "etc/nginx/zenivolta/a.conf"), 0644u);
  EXPECT_EQ(readFile("/etc/nginx/zenivolta/a.conf"), "server {}\n");
  // The directory checks below need this mask: 022 leaves 0755 intact, while 077 could cut it to
  // 0700.
  umask(022);
  ASSERT_TRUE(writeFile("/etc/new/dir/b.conf", "x", 0644));
  EXPECT_EQ(modeOf(root / "etc/new"), 0755u);
  EXPECT_EQ(modeOf(root / "etc/new/dir"), 0755u);
  EXPECT_FALSE(fs::exists(root / "etc/new/dir/b.conf.zenivolta-tmp"));
}

TEST_F(Files, StaleTemporaryDoesNotLeakItsModeIntoAKey) {
  fs::create_directories(root / "etc/ssl");
  // A leftover under the temporary name, readable by everyone. The mode passed to open() counts
  // only when the file is created, so reusing this one as it is would leave the key at 0644.
  std::ofstream(root / "etc/ssl/site.key.zenivolta-tmp") << "old half-written";
  chmod((root / "etc/ssl/site.key.zenivolta-tmp").c_str(), 0644);
  ASSERT_TRUE(writeFile("/etc/ssl/site.key", "PRIVATE", 0600));
  EXPECT_EQ(modeOf(root / "etc/ssl/site.key"), 0600u);
  EXPECT_EQ(readFile("/etc/ssl/site.key"), "PRIVATE");
}

TEST_F(Files, WriteOverExistingFileReplacesItAtomically) {
  ASSERT_TRUE(writeFile("/etc/x.conf", "first", 0644));
  // The second write must bring its own mode too: 0600 replaces the 0644 of the first.
  ASSERT_TRUE(writeFile("/etc/x.conf", "second", 0600));
  EXPECT_EQ(readFile("/etc/x.conf"), "second");
  EXPECT_EQ(modeOf(root / "etc/x.conf"), 0600u);
  // A parent that is a file is an error, not a crash.
  EXPECT_FALSE(writeFile("/etc/x.conf/inner", "y", 0644));
}

TEST_F(Files, ReadAndExistHideErrors) {
  EXPECT_EQ(readFile("/nope"), "");
  EXPECT_FALSE(fileExists("/nope"));
  // Existence is judged through the link, so a link without a target counts as missing, while the
  // one to "target" below exists and reads as its content.
  fs::create_symlink(root / "target-missing", root / "dangling");
  EXPECT_FALSE(fileExists("/dangling"));
  std::ofstream(root / "target") << "t";
  fs::create_symlink(root / "target", root / "link");
  EXPECT_TRUE(fileExists("/link"));
  EXPECT_EQ(readFile("/link"), "t");
  EXPECT_EQ(readFile("/"), "");  // a directory reads as nothing
}

TEST_F(Files, RemoveHelpersIgnoreMissing) {
  ASSERT_TRUE(writeFile("/var/lib/x/a/b", "1", 0644));
  EXPECT_TRUE(removeFile("/var/lib/x/a/b"));
  // Removing what is already gone is a success, so cleanup can be repeated; removeAll below keeps
  // the same rule.
  EXPECT_TRUE(removeFile("/var/lib/x/a/b"));
  EXPECT_TRUE(removeAll("/var/lib/x"));
  EXPECT_FALSE(fs::exists(root / "var/lib/x"));
  EXPECT_TRUE(removeAll("/var/lib/x"));
  ASSERT_TRUE(mkdirAll("/run/zenivolta-php", 0755));
  EXPECT_TRUE(fs::is_directory(root / "run/zenivolta-php"));
}

// A relative path is joined to the base, and an absolute one must already lie within it.
// "a/../../v" resolves to /home/v and is refused. "/home/user2/x" begins with the text "/home/u"
// but is a different folder, so the comparison has to end at a path separator. A base that is not
// absolute is refused.
TEST(Names, SafeUnder) {
  struct {
    const char* base;
    const char* path;
    bool ok;
    const char* full;
  } cases[] = {
      {"/home/u", "www/index.php", true, "/home/u/www/index.php"},
      {"/home/u", "/home/u/www", true, "/home/u/www"},
      {"/home/u", "", true, "/home/u"},
      {"/home/u", "/home/u", true, "/home/u"},
      {"/home/u/", "a/../b", true, "/home/u/b"},
      {"/home/u", "../v/x", false, ""},
      {"/home/u", "a/../../v", false, ""},
      {"/home/u", "/home/user2/x", false, ""},
      {"/home/u", "/etc/passwd", false, ""},
      {"/home/u", "..", false, ""},
      {"home/u", "x", false, ""},
      {"/", "etc/passwd", true, "/etc/passwd"},
  };
  for (auto& c : cases) {
    auto [full, ok] = safeUnder(c.base, c.path);
    EXPECT_EQ(ok, c.ok) << c.base << " + " << c.path;
    // A refused path comes back as an empty string, not as the path that left the base.
    EXPECT_EQ(full, c.full) << c.base << " + " << c.path;
  }
  // The explicit length 3 keeps the zero byte in the view; built from the bare literal, the view
  // would end after "a".
  EXPECT_FALSE(safeUnder("/home/u", std::string_view("a\0b", 3)).second);
}

// A text with n newlines gives n + 1 parts, so an empty text gives one empty part and a final
// newline gives an empty last part. A carriage return stays with its line.
TEST(Names, SplitLinesGivesTheTextBackWhenJoined) {
  using V = std::vector<std::string_view>;
  struct Case {
    std::string_view text;
    V want;
  } cases[] = {
      {"", V{""}},
      {"a", V{"a"}},
      {"a\n", V{"a", ""}},
      {"a\nb", V{"a", "b"}},
      {"\n\nx\r\n", V{"", "", "x\r", ""}},
  };
  for (const auto& c : cases) {
    auto got = splitLines(c.text);
    EXPECT_EQ(got, c.want) << c.text;
    std::string joined;
    for (size_t i = 0; i < got.size(); i++)
      joined += std::string(got[i]) + (i + 1 < got.size() ? "\n" : "");
    EXPECT_EQ(joined, c.text);
  }
}

TEST(Names, CleanDomain) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"  Example.COM. ", "example.com"},
      {"https://Example.com/", "example.com"},
      {"http://https://x.org//", "x.org"},
      {"ПРИМЕР.РФ", "пример.рф"},
      {"..a.b..", "a.b"},
  };
  for (auto& c : cases) EXPECT_EQ(cleanDomain(c.in), c.want) << c.in;
}

TEST(Names, ToASCII) {
  struct {
    const char* in;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"пример.рф", "xn--e1afmkfd.xn--p1ai"},
      {"ПРИМЕР.РФ/", "xn--e1afmkfd.xn--p1ai"},
      {"Sub.Example.com", "sub.example.com"},
      {"xn--e1afmkfd.xn--p1ai", "xn--e1afmkfd.xn--p1ai"},
      {"ёлка.рф", "xn--80atc1g.xn--p1ai"},
      // Only Latin and Cyrillic letters are taken, so other scripts are refused before IDNA.
      {"faß.de", nullptr},
      {"localhost", nullptr},
      {"-bad.com", nullptr},
      {"bad-.com", nullptr},
      {"under_score.com", nullptr},
      {"a..b.com", nullptr},
      {"ab--cd.com", nullptr},
      {"xn--zz.com", nullptr},
      {"example.c", nullptr},
      {"exa mple.com", nullptr},
      {"", nullptr},
  };
  for (auto& c : cases) {
    auto r = toASCII(c.in);
    if (c.want) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().text;
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      // The message dereferences r, which is fine because it is evaluated only when the assertion
      // fails, that is, when r holds a value.
      ASSERT_FALSE(r) << c.in << " -> " << *r;
      EXPECT_TRUE(r.error().isUser());
      EXPECT_EQ(r.error().text, "Неверное имя домена: " + cleanDomain(c.in));
    }
  }
  // Many labels: a name past the DNS total length still converts.
  std::string longName;
  // 30 labels of 11 characters with their dots plus "com" make 333 characters, above the DNS limit
  // of 253, while each label stays under 63.
  for (int i = 0; i < 30; i++) longName += "abcdefghij.";
  longName += "com";
  EXPECT_TRUE(toASCII(longName));
  EXPECT_EQ(toUnicode("xn--e1afmkfd.xn--p1ai"), "пример.рф");
  EXPECT_EQ(toUnicode("example.com"), "example.com");
}

TEST(Names, RandomTokensAndPasswords) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; i++) {
    auto t = randToken(16);
    // 16 is a count of bytes, each written as two hex digits; randPass below counts characters
    // instead.
    ASSERT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 50u);
  std::string all;
  for (int i = 0; i < 200; i++) {
    auto p = randPass(14);
    ASSERT_EQ(p.size(), 14u);
    all += p;
  }
  // The alphabet leaves out i, l, o, I, O, 0 and 1, which makes 23 + 24 + 8 = 55 characters, the
  // number expected below.
  EXPECT_EQ(all.find_first_not_of("abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789"),
            std::string::npos);
  // Every character of the alphabet shows up in 2800 draws.
  EXPECT_EQ(std::set<char>(all.begin(), all.end()).size(), 55u);
}

TEST(Names, TrimAndFirstLine) {
  EXPECT_EQ(trim(" \t a b \n"), "a b");
  EXPECT_EQ(firstLine("nginx: exit status 1\nmore"), "nginx: exit status 1");
  EXPECT_EQ(firstLine("single"), "single");
}

// Parts compare as numbers, so 8.10 is above 8.5 although it sorts lower as text. Missing parts
// count as zero, and a part too large for 64 bits must still rank above 1.
TEST(Names, VersionsCompareAsNumbers) {
  struct {
    const char *a, *b;
    int sign;
  } cases[] = {
      {"8.10", "8.5", 1},  {"8.5", "8.10", -1},
      {"8.5", "8.5", 0},   {"8.5", "8.5.0", 0},
      {"7.4", "8.0", -1},  {"10.0", "9.9", 1},
      {"8.5.1", "8.5", 1}, {"", "0", 0},
      {"8.4", "8.40", -1}, {"99999999999999999999.1", "1.0", 1},
  };
  for (const auto& c : cases) {
    const int got = compareVersions(c.a, c.b);
    // Reduces any result to -1, 0 or 1, because only the sign matters: 5 gives 1 - 0 = 1.
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
  }
}
