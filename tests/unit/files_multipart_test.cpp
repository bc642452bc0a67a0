/*
 * Drives the streaming multipart parser with bodies cut into pieces of a chosen size and checks
 * that the parts come out the same wherever the cuts fall. The part helper builds the body text,
 * and readAll feeds it to the reader, whose begin, data and end callbacks fill a list of Seen
 * records. Broken bodies and the parsing of the boundary from the Content-Type header are covered
 * too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files/multipart.h"

using namespace zv;

namespace {

// The ended flag tells a complete part from one whose body stopped early.
struct Seen {
  std::string name, filename, content;
  bool ended = false;
};

// Feeds `body` in pieces of `step` bytes and records every part.
Status readAll(const std::string& boundary, const std::string& body, size_t step,
               std::vector<Seen>& parts, bool* finished = nullptr) {
  // Each part must report begin before data and end, because the later callbacks write to the last
  // element of parts.
  MultipartReader r(boundary);
  r.begin = [&](const MultipartReader::Part& p) -> Status {
    parts.push_back({p.name, p.filename, "", false});
    return {};
  };
  // Content may arrive in many pieces, so it is appended, never assigned.
  r.data = [&](std::string_view b) -> Status {
    parts.back().content.append(b);
    return {};
  };
  r.end = [&]() -> Status {
    parts.back().ended = true;
    return {};
  };
  // The step must be above zero or the loop would not advance. substr shortens the last piece, and
  // the first error ends the feeding with *finished left as it was.
  for (size_t i = 0; i < body.size(); i += step)
    if (auto s = r.feed(std::string_view(body).substr(i, step)); !s) return s;
  if (finished) *finished = r.finished();
  return {};
}

const std::string kBoundary = "----zvB0undary";

// The final CR LF belongs to the next delimiter, not to the content, so the caller must follow
// with another part or the closing boundary.
std::string part(const std::string& disposition, const std::string& content) {
  return "--" + kBoundary + "\r\nContent-Disposition: " + disposition +
         "\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
}

}  // namespace

TEST(Multipart, PartsSurviveEveryWayOfCuttingTheBody) {
  // Content that looks like a delimiter without being one, CR LF runs, and binary bytes.
  const std::string tricky =
      "line\r\n--" + kBoundary.substr(0, 6) + "\r\n\r\n\0\xff end" + std::string("\r\n-", 3);
  const std::string body = "preamble\r\n" + part("form-data; name=\"note\"", "text") +
                           part("form-data; name=\"file\"; filename=\"a \\\"q\\\".bin\"", tricky) +
                           part("form-data; name=\"file\"; filename=\"пусто.txt\"", "") + "--" +
                           kBoundary + "--\r\nepilogue";
  // Steps run from single bytes to the whole body at once, so each offset, including those inside
  // a delimiter or a header, is a cut point at least once.
  for (size_t step = 1; step <= body.size(); step++) {
    std::vector<Seen> parts;
    bool finished = false;
    ASSERT_TRUE(readAll(kBoundary, body, step, parts, &finished)) << step;
    ASSERT_EQ(parts.size(), 3u) << step;
    EXPECT_TRUE(finished);
    EXPECT_EQ(parts[0].name, "note");
    EXPECT_EQ(parts[0].filename, "");
    EXPECT_EQ(parts[0].content, "text");
    EXPECT_EQ(parts[1].filename, "a \"q\".bin");
    EXPECT_EQ(parts[1].content, tricky) << step;
    EXPECT_EQ(parts[2].filename, "пусто.txt");
    EXPECT_EQ(parts[2].content, "");
    for (const auto& p : parts) EXPECT_TRUE(p.ended);
  }
}

TEST(Multipart, UnfinishedAndHostileBodies) {
  std::vector<Seen> parts;
  bool finished = true;
  // Cut in the middle of a file: the part never ends, so nothing may be kept.
  std::string cut = part("form-data; name=\"file\"; filename=\"x\"", "half");
  // Removes the CR LF and the "f", leaving "hal" with no delimiter after it. Feeding still
  // succeeds; only finished and ended reveal the loss.
  cut.resize(cut.size() - 3);
  ASSERT_TRUE(readAll(kBoundary, cut, 7, parts, &finished));
  EXPECT_FALSE(finished);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_FALSE(parts[0].ended);

  // Endless headers are refused instead of being buffered.
  parts.clear();
  // The header line never ends, so the reader must give an error while pieces are still coming in.
  std::string endless = "--" + kBoundary + "\r\nX: " + std::string(100000, 'a');
  EXPECT_FALSE(readAll(kBoundary, endless, 4096, parts));

  EXPECT_EQ(multipartBoundary("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(multipartBoundary("Multipart/Form-Data; charset=utf-8; boundary=\"a b\""), "a b");
  EXPECT_FALSE(multipartBoundary("application/json"));
  EXPECT_FALSE(multipartBoundary("multipart/form-data"));
  // 71 characters is one more than MIME allows for a boundary.
  EXPECT_FALSE(multipartBoundary("multipart/form-data; boundary=" + std::string(71, 'x')));
}
