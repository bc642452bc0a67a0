/*
 * Exercises the on-disk JSONL journal inside a scratch directory: records go in through
 * appendJSONL and come back as raw text through tailLines or as typed entries through tailJSONL.
 * The tests pin when a journal rotates into its ".1" generation, how reading crosses both
 * generations, and where tailLines stops. The two readers differ in order: tailLines returns the
 * oldest line first, tailJSONL the newest entry first.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>
#include <fstream>

#include "core/globals.h"
#include "core/journal.h"
#include "support/scratch.h"

using namespace zv;
namespace fs = std::filesystem;

namespace {

class Journal : public zv::testing::ScratchRoot {
 protected:
  Journal() : ScratchRoot("journal") {}
  fs::path home() const { return dir / "home"; }
};

OpEntry op(int i) {
  OpEntry e;
  e.Time = Time::fromUnix(1765700000 + i);
  e.Action = "Сайт: запуск сохранения";
  e.Object = "n" + std::to_string(i);
  e.Status = OpStatus::ok;
  return e;
}

// A file of exactly `size` bytes made of full lines.
void fill(const fs::path& p, size_t size) {
  // One line is 99 characters plus the newline, so a size that is no multiple of 100 ends in a
  // short run of 'y' without a newline: 250 bytes give two lines and 50 'y'.
  std::string line(99, 'x');
  line += '\n';
  std::ofstream f(p, std::ios::binary);
  size_t left = size;
  while (left >= line.size()) {
    f << line;
    left -= line.size();
  }
  f << std::string(left, 'y');
}

}  // namespace

TEST_F(Journal, RotatesOnlyPastTwentyMiB) {
  fs::path p = home() / "var/ops.jsonl";
  fill(p, size_t(kJournalRotate));
  appendJSONL("ops.jsonl", op(1));
  EXPECT_FALSE(fs::exists(home() / "var/ops.jsonl.1"));
  EXPECT_GT(fs::file_size(p), size_t(kJournalRotate));

  appendJSONL("ops.jsonl", op(2));  // the file is now past the limit: rotate first
  ASSERT_TRUE(fs::exists(home() / "var/ops.jsonl.1"));
  auto lines = tailLines(p.string(), 10);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"object\":\"n2\""), std::string::npos);

  // A second rotation replaces the older generation.
  fill(p, size_t(kJournalRotate) + 1);
  // The previous ".1" held the filler plus the n1 record, so it was more than one byte over the
  // limit. Finding exactly kJournalRotate + 1 bytes proves it was replaced.
  appendJSONL("ops.jsonl", op(3));
  EXPECT_EQ(fs::file_size(home() / "var/ops.jsonl.1"), size_t(kJournalRotate) + 1);
}

TEST_F(Journal, NewFileIsPrivateAndRecordsAreOneLineEach) {
  OpEntry e = op(1);
  // The line break has to be escaped on writing, or this one record would take two lines and
  // line-based reading would split it.
  e.Object = "line\nbreak <b>";
  appendJSONL("ops.jsonl", e);
  appendJSONL("visits.jsonl", VisitEntry{Time::fromUnix(5), "admin", "::1", "curl", true, "login"});
  struct stat st {};
  ASSERT_EQ(stat((home() / "var/ops.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto lines = tailLines((home() / "var/ops.jsonl").string(), 5);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("\"error\""), std::string::npos);  // empty error is left out
  auto back = tailJSONL<OpEntry>("ops.jsonl", 5);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].Object, "line\nbreak <b>");
  auto visits = tailJSONL<VisitEntry>("visits.jsonl", 5);
  ASSERT_EQ(visits.size(), 1u);
  EXPECT_TRUE(visits[0].OK);
  EXPECT_EQ(visits[0].Kind, "login");
}

TEST_F(Journal, TailReadsNewestFirstAcrossGenerationsSkippingBadLines) {
  for (int i = 0; i < 1000; i++) appendJSONL("ops.jsonl", op(i));
  fs::rename(home() / "var/ops.jsonl", home() / "var/ops.jsonl.1");
  for (int i = 1000; i < 1100; i++) {
    appendJSONL("ops.jsonl", op(i));
    if (i == 1050) {
      std::ofstream(home() / "var/ops.jsonl", std::ios::app) << "{\"time\": broken\n";
    }
  }
  // The newer file gives n1099 down to n1000 and ".1" gives the other 400, n999 down to n600. The
  // broken line after n1050 uses up none of the 500 places.
  auto got = tailJSONL<OpEntry>("ops.jsonl", 500);
  ASSERT_EQ(got.size(), 500u);
  EXPECT_EQ(got[0].Object, "n1099");
  EXPECT_EQ(got[99].Object, "n1000");
  EXPECT_EQ(got[100].Object, "n999");
  EXPECT_EQ(got[499].Object, "n600");

  // Digit characters have codes 48 to 57, so the parity of the last character is that of the
  // number. The limit counts entries that pass the filter, not entries read.
  auto odd =
      tailJSONL<OpEntry>("ops.jsonl", 3, [](const OpEntry& e) { return e.Object.back() % 2; });
  ASSERT_EQ(odd.size(), 3u);
  EXPECT_EQ(odd[0].Object, "n1099");
  EXPECT_EQ(odd[1].Object, "n1097");
  EXPECT_TRUE(tailJSONL<OpEntry>("missing.jsonl", 10).empty());
}

TEST_F(Journal, TailLinesReadsOnlyTheLastEightMiB) {
  // 20 MiB of numbered lines of 100 bytes; the line cut at the window edge is not returned.
  fs::path p = dir / "big.log";
  const size_t total = 20 << 20, lineLen = 100;
  {
    std::ofstream f(p, std::ios::binary);
    char buf[lineLen + 1];
    for (size_t i = 0; i * lineLen < total; i++) {
      snprintf(buf, sizeof buf, "%010zu%089d\n", i, 0);
      f.write(buf, lineLen);
    }
  }
  size_t lines = total / lineLen + (total % lineLen != 0);
  size_t windowStart = fs::file_size(p) - (8 << 20);
  size_t firstWhole = windowStart / lineLen + (windowStart % lineLen != 0);

  auto all = tailLines(p.string(), 1000000);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front().substr(0, 10), fmt::format("{:010}", firstWhole));
  EXPECT_EQ(all.back().substr(0, 10), fmt::format("{:010}", lines - 1));

  auto last3 = tailLines(p.string(), 3);
  ASSERT_EQ(last3.size(), 3u);
  EXPECT_EQ(last3[0].substr(0, 10), fmt::format("{:010}", lines - 3));
  EXPECT_EQ(last3[2].size(), lineLen - 1);
}

TEST_F(Journal, TailLinesEdges) {
  fs::path p = dir / "small.log";
  // A carriage return before the newline is dropped, an empty line counts as a line, and so does
  // the last one without a newline.
  std::ofstream(p) << "a\r\nb\n\nc";
  EXPECT_EQ(tailLines(p.string(), 10), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(tailLines(p.string(), 2), (std::vector<std::string>{"", "c"}));
  EXPECT_TRUE(tailLines(p.string(), 0).empty());
  EXPECT_TRUE(tailLines((dir / "none").string(), 5).empty());
  // A line over 1 MiB stops the reading; what came before is kept.
  std::ofstream(p) << "first\n" << std::string((1 << 20) + 10, 'z') << "\nafter\n";
  EXPECT_EQ(tailLines(p.string(), 10), (std::vector<std::string>{"first"}));
}
