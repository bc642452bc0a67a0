/*
 * Tests how nginx access logs become bytes per site and day. A line is parsed into a date and a
 * size, countLog adds up the complete lines of one file from a byte offset, and scanTraffic does
 * this for the sites in state, adding to trafficByDay and moving logOffsets on. The offset is what
 * keeps repeated scans from counting a line twice, so most file tests check it together with the
 * sums. The scan test sets up users, sites and empty counters under their locks before its first
 * scan.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/globals.h"
#include "core/locks.h"
#include "core/state.h"
#include "monitoring/stats.h"
#include "monitoring/traffic.h"
#include "support/scratch.h"

using namespace zv;
namespace fs = std::filesystem;

namespace {

// As nginx writes the combined format.
std::string line(const std::string& date, const std::string& bytes,
                 const std::string& agent = "Mozilla/5.0") {
  // The size is passed as text so that a case can put in "-" or a number too large for an integer.
  // The time and zone are fixed, as the day is taken from the date alone.
  return "203.0.113.5 - - [" + date + ":10:00:01 +0300] \"GET /contacts/ HTTP/1.1\" 200 " + bytes +
         " \"-\" \"" + agent + "\"";
}

struct Parsed {
  std::string day;
  int64_t bytes;
  // Needed to compare optional results with EXPECT_EQ, where an empty optional means that the line
  // was refused.
  bool operator==(const Parsed&) const = default;
};
std::optional<Parsed> parseWhole(std::string_view l) {
  auto r = parseLogLine(l);
  if (!r) return std::nullopt;
  return Parsed{r->first, r->second};
}

struct LineCase {
  std::string name, text;
  std::optional<Parsed> want;
};
// Shared by the whole-line and the piecewise test, so a case added here runs through both. A size
// that does not fit counts as 0 but keeps its day, while a missing or impossible date refuses the
// line. The request with \x22 holds that escape as four plain characters, which must not end the
// quoted field. The binary case gives its length of 8 because it contains zero bytes, at which the
// string would otherwise stop.
std::vector<LineCase> lineCases() {
  return {
      {"combined", line("05/Oct/2026", "5120"), Parsed{"2026-10-05", 5120}},
      {"no body", line("05/Oct/2026", "-"), Parsed{"2026-10-05", 0}},
      {"HTTP/2 request",
       "203.0.113.9 - alice [31/Dec/2025:23:59:59 +0000] \"GET / HTTP/2.0\" 304 0 \"https://a/\" "
       "\"curl/8\"",
       Parsed{"2025-12-31", 0}},
      {"escaped quote in request",
       "1.2.3.4 - - [01/Jan/2026:00:00:00 +0000] \"GET /\\x22 x HTTP/1.1\" 200 77 \"-\" \"-\"",
       Parsed{"2026-01-01", 77}},
      {"leap day", line("29/Feb/2028", "9"), Parsed{"2028-02-29", 9}},
      {"size too large to be a number", line("05/Oct/2026", "99999999999999999999"),
       Parsed{"2026-10-05", 0}},
      {"no date", "203.0.113.5 - - \"GET / HTTP/1.1\" 200 5120 \"-\" \"-\"", std::nullopt},
      {"bad month", line("05/Oxt/2026", "5120"), std::nullopt},
      {"no such day", line("29/Feb/2026", "5120"), std::nullopt},
      {"day 32", line("32/Jan/2026", "5120"), std::nullopt},
      {"one-digit day",
       "1.2.3.4 - - [5/Oct/2026:10:00:01 +0300] \"GET / HTTP/1.1\" 200 5 \"-\" \"-\"",
       std::nullopt},
      {"date cut short", "1.2.3.4 - - [05/Oct/20", std::nullopt},
      {"no quote and blank", "1.2.3.4 - - [05/Oct/2026:10:00:01 +0300] GET / 200 5120",
       std::nullopt},
      {"only the status", "1.2.3.4 - - [05/Oct/2026:10:00:01 +0300] \"GET / HTTP/1.1\" 200",
       std::nullopt},
      {"binary junk", std::string("\x00\xff[\x01\"\x00 \x7f", 8), std::nullopt},
      {"empty", "", std::nullopt},
  };
}

class CountLog : public zv::testing::ScratchRoot {
 protected:
  CountLog() : ScratchRoot("traffic") {}
};
class TrafficScan : public zv::testing::ScratchRoot {
 protected:
  TrafficScan() : ScratchRoot("traffic") {}
};

LogCount countFile(const fs::path& p, int64_t offset) {
  int fd = open(p.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  LogCount c = countLog(fd, offset);
  close(fd);
  return c;
}

// The stream is closed when the statement ends, so the text is in the file before the next count.
void append(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::app | std::ios::binary) << text;
}

}  // namespace

TEST(LogLine, Cases) {
  for (const auto& c : lineCases()) EXPECT_EQ(parseWhole(c.text), c.want) << c.name;
}

TEST(LogLine, SamePiecewiseAsWhole) {
  // Lines longer than the read buffer reach the parser in pieces cut anywhere.
  for (const auto& c : lineCases()) {
    // Both ends are included, so the parser also gets an empty first piece and an empty second
    // one.
    for (size_t cut = 0; cut <= c.text.size(); cut++) {
      LogLineParser p;
      p.feed(c.text.data(), cut);
      p.feed(c.text.data() + cut, c.text.size() - cut);
      auto r = p.finish();
      std::optional<Parsed> got;
      // A line can be refused by finish or later by logDay; either way got stays empty, as it does
      // in parseWhole. The date is passed with its length, 11 characters as in "05/Oct/2026".
      if (r)
        if (auto day = logDay(std::string_view(r->date.data(), 11))) got = Parsed{*day, r->bytes};
      ASSERT_EQ(got, c.want) << c.name << " cut at " << cut;
    }
  }
}

TEST(LogDay, Forms) {
  EXPECT_EQ(logDay("05/Oct/2026"), "2026-10-05");
  EXPECT_EQ(logDay("05/oct/2026"), "2026-10-05");
  EXPECT_EQ(logDay("05-Oct-2026"), std::nullopt);
  EXPECT_EQ(logDay("00/Oct/2026"), std::nullopt);
  // The form is exact: a trailing blank is enough to refuse it, though the month may be in any
  // letter case.
  EXPECT_EQ(logDay("05/Oct/2026 "), std::nullopt);
}

TEST_F(CountLog, HalfWrittenLastLineWaitsForTheNextScan) {
  fs::path log = dir / "a.log";
  std::string full = line("05/Oct/2026", "5120");
  // Four complete lines and the first 40 characters of a fifth, as a scan finds them while nginx
  // is still writing.
  std::string text = full + "\n" + line("05/Oct/2026", "-") + "\n" + "garbage without a date\n" +
                     line("06/Oct/2026", "100") + "\n" + full.substr(0, 40);
  append(log, text);
  LogCount c = countFile(log, 0);
  EXPECT_EQ(c.days, (std::map<std::string, int64_t>{{"2026-10-05", 5120}, {"2026-10-06", 100}}));
  // The offset stops at the start of the unfinished line. Were it moved to the end of the file,
  // the rest of that line would later be read without its date and its 5120 bytes lost.
  EXPECT_EQ(c.offset, int64_t(text.size() - 40));  // malformed lines still move the offset

  append(log, full.substr(40) + "\n");
  LogCount next = countFile(log, c.offset);
  // The result holds what this call counted, not a running total, so the caller has to add it up.
  EXPECT_EQ(next.days, (std::map<std::string, int64_t>{{"2026-10-05", 5120}}));
  EXPECT_EQ(next.offset, int64_t(fs::file_size(log)));
}

TEST_F(CountLog, ShorterThanTheOffsetIsReadFromTheStart) {
  fs::path log = dir / "a.log";
  append(log, line("07/Oct/2026", "10") + "\n");
  // An offset of 1 MiB lies far beyond this one-line file, which is the sign of a log that was
  // replaced.
  LogCount c = countFile(log, 1 << 20);
  EXPECT_EQ(c.days, (std::map<std::string, int64_t>{{"2026-10-07", 10}}));
  EXPECT_EQ(c.offset, int64_t(fs::file_size(log)));
}

TEST_F(CountLog, HugeAndBinaryLinesNeitherStallNorBreakCounting) {
  fs::path log = dir / "a.log";
  std::string junk(3 << 20, '\0');
  // 7919 is odd, so the values run through all 256 bytes, quotes, brackets and zeros included. A
  // newline becomes x so that the 3 MiB remain a single line.
  for (size_t i = 0; i < junk.size(); i++)
    junk[i] = char((i * 7919) % 256 == '\n' ? 'x' : (i * 7919) % 256);
  std::string text = line("05/Oct/2026", "1000", std::string(2 << 20, 'A')) + "\n" +  // 2 MiB agent
                     std::string(2 << 20, 'B') + "\n" +  // 2 MiB, no fields
                     junk + "\n" + line("05/Oct/2026", "24") + "\n";
  append(log, text);
  LogCount c = countFile(log, 0);
  // The date and size stand before the 2 MiB agent, so that line still counts: 1000 + 24 = 1024.
  // The two lines without fields add nothing, yet the offset passes them.
  EXPECT_EQ(c.days, (std::map<std::string, int64_t>{{"2026-10-05", 1024}}));
  EXPECT_EQ(c.offset, int64_t(text.size()));
}

TEST(Traffic, OldDaysAndBadKeysArePruned) {
  std::map<std::string, std::map<std::string, int64_t>> t;
  for (const char* d : {"2024-12-30", "2024-12-31", "2026-02-04", "garbage", "2026-13-01"})
    t[d]["example.com"] = 1;
  // 2024-12-31 is exactly 400 days before the given day and stays; 2024-12-30 is one more and
  // goes. Keys that are not real dates go as well, such as month 13.
  pruneTraffic(t, "2026-02-04");
  std::vector<std::string> left;
  for (const auto& [d, _] : t) left.push_back(d);
  EXPECT_EQ(left, (std::vector<std::string>{"2024-12-31", "2026-02-04"}));
  EXPECT_EQ(dayBefore("2026-03-01", 1), "2026-02-28");
  EXPECT_EQ(dayBefore("2028-03-01", 1), "2028-02-29");
}

TEST_F(TrafficScan, ScanFollowsTheSitesLogs) {
  // The logs live in root's folder per user, never under the home.
  const std::string home = "/var/www/example", otherHome = "/var/www/shop";
  EXPECT_EQ(siteLogPath("example", "example.com", "access"),
            "/var/log/zenivolta/sites/example/example.com.access.log");
  // Offsets are stored under the system path, without the scratch root, while the file itself is
  // written below rootDir.
  const std::string logKey = siteLogPath("example", "example.com", "access");
  const std::string log = rootDir + logKey;
  fs::create_directories(fs::path(log).parent_path());
  const std::string orphanLog = rootDir + siteLogPath("shop", "orphan.example", "access");
  fs::create_directories(fs::path(orphanLog).parent_path());
  {
    std::scoped_lock lk(stateMu);
    state.Users = {SiteUser{.Name = "example", .Home = home},
                   SiteUser{.Name = "shop", .Home = otherHome}};
    state.Sites = {Site{.Domain = "example.com", .User = "example"},
                   Site{.Domain = "orphan.example", .User = "nobody"}};
  }
  {
    std::scoped_lock lk(statsMu);
    trafficByDay.clear();
    logOffsets.clear();
  }
  // Looks up with find so that asking about a missing day or site does not create an entry.
  auto bytes = [](const std::string& day, const std::string& site) -> int64_t {
    std::scoped_lock lk(statsMu);
    auto d = trafficByDay.find(day);
    if (d == trafficByDay.end()) return 0;
    auto s = d->second.find(site);
    return s == d->second.end() ? 0 : s->second;
  };
  auto offset = [&] {
    std::scoped_lock lk(statsMu);
    return logOffsets[logKey];
  };
  const std::string today = localToday();  // recent days survive the pruning
  const std::string day = dayBefore(today, 1);
  // Turns the ISO day back into nginx's form: "2026-10-05" gives "05", then month 10 - 1 = index
  // 9, "Oct", then "2026".
  const std::string
      logDate = day.substr(8, 2) + "/" +
                std::vector<std::string>{
                    "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"}[std::stoi(day.substr(5, 2)) - 1] +
                "/" + day.substr(0, 4);

  append(log, line(logDate, "5120") + "\n" + line(logDate, "2210") + "\n");
  append(orphanLog, line(logDate, "777") + "\n");
  scanTraffic();
  // 5120 + 2210.
  EXPECT_EQ(bytes(day, "example.com"), 7330);
  EXPECT_EQ(bytes(day, "orphan.example"), 0);  // its owner is unknown
  EXPECT_EQ(offset(), int64_t(fs::file_size(log)));

  scanTraffic();  // nothing new
  EXPECT_EQ(bytes(day, "example.com"), 7330);

  append(log, line(logDate, "100") + "\n");
  scanTraffic();
  EXPECT_EQ(bytes(day, "example.com"), 7430);

  // Rotated: the new file is shorter than what was counted, so it is counted from its start.
  { std::ofstream(log, std::ios::trunc) << line(logDate, "1") << "\n"; }
  scanTraffic();
  // Bytes counted before the rotation are kept and the new file's single byte is added: 7430 + 1.
  EXPECT_EQ(bytes(day, "example.com"), 7431);

  // A FIFO or a link planted in place of the log is not read.
  fs::remove(log);
  // Opening a FIFO for reading normally waits for a writer, so a scan that did so would hang here.
  ASSERT_EQ(mkfifo(log.c_str(), 0644), 0);
  scanTraffic();
  fs::remove(log);
  const std::string other = (dir / "other.log").string();
  append(other, line(logDate, "5000000") + "\n");
  fs::create_symlink(other, log);
  scanTraffic();
  // Unchanged after both scans; had the link been followed, its 5000000 bytes would show.
  EXPECT_EQ(bytes(day, "example.com"), 7431);
}
