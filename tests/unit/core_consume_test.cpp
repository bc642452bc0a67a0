// The bounded consumers of command output: lines come out the same however the stream is cut
// into chunks, a line longer than the bound comes out cut once, and a tail keeps the last bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/consume.h"

using namespace zv;

namespace {

std::vector<std::string> split(const std::string& text, size_t chunk, size_t maxLine) {
  std::vector<std::string> got;
  LineSplitter s(
      [&](std::string_view l, bool cut) { got.push_back(std::string(l) + (cut ? "~" : "")); },
      maxLine);
  for (size_t i = 0; i < text.size(); i += chunk) s.feed(std::string_view(text).substr(i, chunk));
  s.finish();
  return got;
}

TEST(LineSplitter, LinesDoNotDependOnChunks) {
  using V = std::vector<std::string>;
  struct Case {
    std::string text;
    size_t maxLine;
    V want;
  } cases[] = {
      {"a\nbb\n\nccc", 10, V{"a", "bb", "", "ccc"}},
      {"a\nbb\n", 10, V{"a", "bb"}},
      {"", 10, V{}},
      // Longer than the bound: its head once, marked cut; the next line is whole again.
      {"abcdefgh\nxy\n", 3, V{"abc~", "xy"}},
      {"abc\nabcd", 3, V{"abc", "abc~"}},
      {"windows\r\n", 10, V{"windows\r"}},
  };
  for (const auto& c : cases)
    for (size_t chunk : {1, 2, 3, 7, 100})
      EXPECT_EQ(split(c.text, chunk, c.maxLine), c.want) << c.text << " in " << chunk;
}

TEST(LineSplitter, HoldsOneLineOfAHugeStream) {
  size_t lines = 0, longest = 0;
  LineSplitter s(
      [&](std::string_view l, bool) {
        lines++;
        longest = std::max(longest, l.size());
      },
      100);
  std::string chunk(1 << 16, 'x');
  for (int i = 0; i < 64; i++) s.feed(chunk);  // 4 MiB without a newline
  s.feed("\nend\n");
  EXPECT_EQ(lines, 2u);
  EXPECT_EQ(longest, 100u);
}

TEST(TailKeeper, KeepsTheLastBytes) {
  struct Case {
    std::vector<std::string> chunks;
    std::string want;
    bool cut;
  } cases[] = {
      {{"abc", "def"}, "abcdef", false},
      {{"abcdefgh"}, "cdefgh", true},
      {{"abcdef"}, "abcdef", false},
      {{"ab", "cdefghijklmn"}, "ijklmn", true},
      {{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n"}, "ijklmn", true},
  };
  for (const auto& c : cases) {
    TailKeeper t(6);
    for (const auto& ch : c.chunks) t.feed(ch);
    EXPECT_EQ(t.text(), c.want);
    EXPECT_EQ(t.cut(), c.cut) << c.want;
  }
}

}  // namespace
