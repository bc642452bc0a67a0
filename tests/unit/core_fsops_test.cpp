// The file manager's primitives against links and special files a site user could plant.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>

#include "core/fsops.h"
#include "core/globals.h"
#include "support/files.h"
#include "support/scratch.h"

using namespace zv;
namespace fs = std::filesystem;

namespace {

using zv::testing_files::slurp;

// Takes a real path, not one that goes through P(), and follows links as any ordinary open does. A
// failed open goes unnoticed here and shows up only in later checks.
void putFile(const fs::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}

class FsOps : public zv::testing::ScratchRoot {
 protected:
  FsOps() : ScratchRoot("fsops") {}
  void SetUp() override {
    ScratchRoot::SetUp();
    base = dir;
    root = dir / "root";  // the demo root: every path below goes through P()
    // A sibling of the root, so a link to it leads out of the demo tree, and a changed "secret"
    // shows that an operation followed such a link.
    outside = dir / "outside";
    fs::create_directories(root / "site");
    fs::create_directories(outside);
    putFile(outside / "secret", "secret");
  }
  fs::path base, root, outside;
};

}  // namespace

TEST_F(FsOps, UploadReplacesAPlantedLinkInsteadOfWritingThroughIt) {
  fs::create_symlink(outside / "secret", root / "site/passwd");
  UploadFile up;
  ASSERT_TRUE(up.open("/site", "passwd"));
  ASSERT_TRUE(up.write("new", 3));
  // The commit must replace the name "passwd" itself. Opening that name for writing would follow
  // the link and overwrite the secret outside.
  ASSERT_TRUE(up.commit());
  EXPECT_EQ(slurp(outside / "secret"), "secret");
  EXPECT_FALSE(fs::is_symlink(root / "site/passwd"));
  EXPECT_EQ(slurp(root / "site/passwd"), "new");
}

TEST_F(FsOps, BrokenUploadKeepsThePreviousFileAndLeavesNoTemporary) {
  putFile(root / "site/data.bin", "old");
  // An unusual mode, so the last check can tell that the completed upload took over the mode of
  // the file it replaced rather than a default.
  fs::permissions(root / "site/data.bin", fs::perms(0640));
  {
    UploadFile up;
    ASSERT_TRUE(up.open("/site", "data.bin"));
    ASSERT_TRUE(up.write("partial", 7));
    // destroyed without commit: the connection broke
  }
  EXPECT_EQ(slurp(root / "site/data.bin"), "old");
  // Counts the entries of the folder: data.bin alone gives 1, and a leftover temporary would make
  // it 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "site"), {}), 1);

  UploadFile up;
  ASSERT_TRUE(up.open("/site", "data.bin"));
  ASSERT_TRUE(up.write("whole", 5));
  ASSERT_TRUE(up.commit());
  EXPECT_EQ(slurp(root / "site/data.bin"), "whole");
  EXPECT_EQ(fs::status(root / "site/data.bin").permissions(), fs::perms(0640));
}

TEST_F(FsOps, ReplaceKeepsModeFollowsLinkAndRefusesDevices) {
  putFile(root / "site/conf", "a");
  fs::permissions(root / "site/conf", fs::perms(0600));
  fs::create_symlink("conf", root / "site/link");
  // Starts as true so that the check below proves the call wrote false for a file that already
  // existed.
  bool created = true;
  // Unlike an upload, this follows the link: "conf" gets the new content and keeps 0600, and the
  // link stays a link.
  ASSERT_TRUE(replaceFile("/site/link", "b", &created));
  EXPECT_FALSE(created);
  EXPECT_TRUE(fs::is_symlink(root / "site/link"));
  EXPECT_EQ(slurp(root / "site/conf"), "b");
  EXPECT_EQ(fs::status(root / "site/conf").permissions(), fs::perms(0600));

  ASSERT_TRUE(replaceFile("/site/new", "c", &created));
  EXPECT_TRUE(created);
  EXPECT_EQ(fs::status(root / "site/new").permissions(), fs::perms(0644));

  ASSERT_EQ(mkfifo((root / "site/fifo").c_str(), 0600), 0);
  EXPECT_FALSE(replaceFile("/site/fifo", "x", &created));
  EXPECT_FALSE(replaceFile("/site", "x", &created));
  // The four are conf, link, new and fifo.
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "site"), {}), 4);  // no temporaries
}

TEST_F(FsOps, ReadsTakeRegularFilesOnlyAndNeverBlock) {
  ASSERT_EQ(mkfifo((root / "site/fifo").c_str(), 0600), 0);
  bool special = false;
  EXPECT_FALSE(readRegular("/site/fifo", 100, &special));  // would hang without O_NONBLOCK
  EXPECT_TRUE(special);
  putFile(root / "site/big", std::string(1000, 'x'));
  // A file longer than the limit is cut, not refused: 101 of the 1000 bytes come back as a
  // success, so a result as long as the limit may be incomplete.
  auto r = readRegular("/site/big", 101, &special);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 101u);

  auto d = openForDownload("/site/fifo");
  // A special file is not an error here: the call succeeds, sets the flag and gives -1 as the
  // descriptor, so callers must look at the flags before using fd.
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->special);
  EXPECT_EQ(d->fd, -1);
  auto dir = openForDownload("/site");
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->isDir);
}

TEST_F(FsOps, RemoveTreeNeverLeavesItsTree) {
  fs::create_directories(root / "site/dir/sub");
  putFile(root / "site/dir/sub/f", "x");
  // One link to a folder and, deeper down, one to a file: both must be removed as entries, without
  // descending into or touching their targets.
  fs::create_symlink(outside, root / "site/dir/to-outside");
  fs::create_symlink(outside / "secret", root / "site/dir/sub/to-secret");
  ASSERT_TRUE(removeTree("/site/dir"));
  EXPECT_FALSE(fs::exists(root / "site/dir"));
  EXPECT_EQ(slurp(outside / "secret"), "secret");

  // The same rule for the starting path itself: when it is a link, only the link goes.
  fs::create_symlink(outside, root / "site/top-link");
  ASSERT_TRUE(removeTree("/site/top-link"));
  EXPECT_FALSE(fs::is_symlink(root / "site/top-link"));
  EXPECT_TRUE(fs::exists(outside / "secret"));
  EXPECT_TRUE(removeTree("/site/missing"));
}

TEST_F(FsOps, ListingAndRenaming) {
  fs::create_directories(root / "site/d");
  putFile(root / "site/f", "12345");
  fs::create_symlink("d", root / "site/ld");
  fs::create_symlink("nowhere", root / "site/dangling");
  auto rows = listDir("/site");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 4u);
  // Rows are matched by name, so no order is assumed. A link to a folder is marked both dir and
  // link, while a dangling one is still listed, as a link only.
  for (const auto& r : *rows) {
    if (r.name == "ld") {
      EXPECT_TRUE(r.dir && r.link);
    } else if (r.name == "dangling") {
      EXPECT_TRUE(!r.dir && r.link);
    } else if (r.name == "f") {
      EXPECT_EQ(r.size, 5);
    }
  }
  EXPECT_FALSE(listDir("/site/f"));

  EXPECT_FALSE(renameNoReplace("/site/f", "/site/dangling"));  // even a dangling link counts
  EXPECT_TRUE(renameNoReplace("/site/f", "/site/g"));
  EXPECT_TRUE(fs::exists(root / "site/g"));
  // Following the link would create "nowhere", the missing target, which the next check rules out.
  EXPECT_FALSE(createEmptyFile("/site/dangling"));  // never created through a link
  EXPECT_FALSE(fs::exists(root / "site/nowhere"));
}
