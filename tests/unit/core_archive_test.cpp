// The member check over real listing lines of GNU tar and zipinfo, fed in awkward pieces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/archive.h"

using namespace zv;

namespace {

// Returns the error text, or an empty string when the listing is accepted, so the verdict comes
// from result() alone. The piece size must not be zero, or the loop would never advance. An empty
// listing makes no feed() call, so result() is then asked of a fresh checker.
std::string check(ListingFormat f, const std::string& listing, size_t piece) {
  MemberCheck c(f);
  for (size_t i = 0; i < listing.size(); i += piece) c.feed(listing.substr(i, piece));
  auto st = c.result();
  return st ? "" : st.error().text;
}

}  // namespace

TEST(MemberCheck, RefusesDevicesAndFifosWhereverTheyAre) {
  // Besides members, both good listings carry lines that describe none, such as the tar warning
  // and the zip header and totals; these must not be taken for refused members.
  const std::string tarOK =
      "-rw-r--r-- root/root         2 2026-12-14 22:17 a\n"
      "drwxr-xr-x root/root         0 2026-12-14 22:17 d/\n"
      "lrwxrwxrwx root/root         0 2026-12-14 22:17 l -> /etc\n"
      "hrw-r--r-- root/root         0 2026-12-14 22:17 h link to a\n"
      "tar: Removing leading `/' from member names\n";
  const std::string zipOK =
      "Archive:  x.zip\n"
      "Zip file size: 417 bytes, number of entries: 3\n"
      "-rw-r--r--  3.0 unx        2 tx stor 26-Dec-14 22:17 a\n"
      "drwxr-xr-x  3.0 unx        0 bx stor 26-Dec-14 22:17 d/\n"
      "lrwxrwxrwx  3.0 unx        1 bx stor 26-Dec-14 22:17 l\n"
      "3 files, 3 bytes uncompressed, 3 bytes compressed:  0.0%\n";
  struct Case {
    ListingFormat f;
    std::string listing;
    bool ok;
  };
  const std::vector<Case> cases = {
      {ListingFormat::Tar, tarOK, true},
      {ListingFormat::Tar, tarOK + "crw-r--r-- root/root       1,3 2026-12-14 22:17 c\n", false},
      {ListingFormat::Tar, "brw-r--r-- root/root 8,0 2026-12-14 22:17 sda", false},  // no newline
      {ListingFormat::Tar, tarOK + "prw-r--r-- root/root 0 2026-12-14 22:17 p\n" + tarOK, false},
      {ListingFormat::Tar, std::string(20000, '-') + "\ncrw 1,3 c\n", false},  // after a long line
      {ListingFormat::Tar, "", true},
      {ListingFormat::Zip, zipOK, true},
      {ListingFormat::Zip, "Empty zipfile.\n", true},
      {ListingFormat::Zip, zipOK + "crw-r--r--  2.0 unx        1 b- stor 80-Jan-01 00:00 dev\n",
       false},
      {ListingFormat::Zip, "prw-r--r--  2.0 unx        1 b- stor 80-Jan-01 00:00 fifo\n", false},
  };
  // Pieces of 1 separate a line's type letter from the rest, pieces of 7 cut at shifting places,
  // and 100000 exceeds the longest listing, so it arrives whole. The verdict must be the same each
  // time.
  for (size_t i = 0; i < cases.size(); i++)
    for (size_t piece : {size_t(1), size_t(7), size_t(100000)}) {
      std::string e = check(cases[i].f, cases[i].listing, piece);
      EXPECT_EQ(e.empty(), cases[i].ok) << "case " << i << " piece " << piece << ": " << e;
      // Only the prefix is fixed, since what follows it differs between cases.
      if (!cases[i].ok)
        EXPECT_TRUE(e.starts_with("В архиве есть недопустимый элемент (устройство или канал): "))
            << e;
    }
}
