// Byte ranges, HTTP dates and query parameters of the download routes.
#include <gtest/gtest.h>

#include "api/servefile.h"

using namespace zv;

namespace {

// Table checks for three pure functions behind downloads: planRange turns a Range header and a
// file size into a plan, parseHTTPDate and httpDate convert dates, and queryParam picks one
// decoded value. No server or file is involved.
TEST(ServeFile, RangeTable) {
  using K = RangePlan::Kind;
  struct Case {
    std::string header;
    uint64_t size;
    K kind;
    uint64_t start = 0, length = 0;
  } cases[] = {
      {"", 100, K::Whole},
      {"bytes=0-0", 100, K::Partial, 0, 1},
      {"bytes=10-19", 100, K::Partial, 10, 10},
      {"bytes=90-", 100, K::Partial, 90, 10},
      {"bytes=90-1000", 100, K::Partial, 90, 10},  // clamped to the end
      {"bytes=-7", 100, K::Partial, 93, 7},
      {"bytes=-500", 100, K::Partial, 0, 100},
      {"bytes=100-", 100, K::Unsatisfiable},
      {"bytes=-0", 100, K::Unsatisfiable},
      {"bytes=0-", 0, K::Unsatisfiable},
      {"bytes=20-10", 100, K::Whole},  // malformed: ignored
      {"bytes=x-y", 100, K::Whole},
      {"bytes=0-1,5-6", 100, K::Whole},  // several: the whole file
      {"items=0-1", 100, K::Whole},
      {"bytes=18446744073709551615-", 100, K::Unsatisfiable},
      {"bytes=-18446744073709551616", 100, K::Whole},  // does not parse
  };
  for (const auto& c : cases) {
    RangePlan p = planRange(c.header, c.size);
    EXPECT_EQ(p.kind, c.kind) << c.header;
    // Start and length mean something only for a partial answer, so the other rows leave them at 0
    // and they are not compared.
    if (c.kind == K::Partial) {
      EXPECT_EQ(p.start, c.start) << c.header;
      EXPECT_EQ(p.length, c.length) << c.header;
    }
  }
}

TEST(ServeFile, HTTPDates) {
  EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // Three spellings of one instant, the last with a space-padded day, must all parse to the same
  // second.
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                        "Sun Nov  6 08:49:37 1994"})
    EXPECT_EQ(parseHTTPDate(s), 784111777) << s;
  EXPECT_EQ(parseHTTPDate("yesterday"), std::nullopt);
  EXPECT_EQ(parseHTTPDate(""), std::nullopt);
}

// The key must match whole, so idx does not answer for id, and a malformed escape such as %zz
// stays as it was sent.
TEST(ServeFile, QueryParameters) {
  EXPECT_EQ(queryParam("id=b1", "id"), "b1");
  EXPECT_EQ(queryParam("x=1&id=a%2Fb+c", "id"), "a/b c");
  EXPECT_EQ(queryParam("idx=1", "id"), "");
  EXPECT_EQ(queryParam("id", "id"), "");
  EXPECT_EQ(queryParam("id=%zz%4", "id"), "%zz%4");
  EXPECT_EQ(queryParam("", "id"), "");
}

}  // namespace
