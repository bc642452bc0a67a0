// Helper of bench/traffic/run.sh: writes the test data and times scanTraffic and tailJSONL
// in-process, so that the script can set them beside wc -l and tail on the same files.
//   zv-traffic-bench genlog <file> <bytes>       combined-format access log of about that size
//   zv-traffic-bench scan <user-home> <domain>   one full scan of
//   <home>/data/logs/<domain>.access.log zv-traffic-bench genjournal <var-dir> <bytes> ops.jsonl
//   and ops.jsonl.1 of that size each zv-traffic-bench tail <panel-home> <runs>    tailJSONL of 500
//   operations, mean time
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include <fmt/core.h>

#include "core/globals.h"
#include "core/journal.h"
#include "core/locks.h"
#include "core/state.h"
#include "monitoring/stats.h"
#include "monitoring/traffic.h"

using namespace zv;
using clock_ = std::chrono::steady_clock;

namespace {

// Builds the log from a generator with a constant seed, so two runs with the same size give the
// same bytes and timings stay comparable. The loop checks the size before a line is added, so the
// file ends on a whole line and passes the requested size by less than one line.
int genlog(const char* path, int64_t bytes) {
  FILE* f = std::fopen(path, "w");
  if (!f) return 1;
  std::mt19937_64 rng(1);
  const char* methods[] = {"GET", "GET", "GET", "POST", "HEAD"};
  const char* paths[] = {"/",
                         "/contacts/",
                         "/wp-content/themes/site/style.css?ver=6.4.2",
                         "/catalog/item/123456?color=red&size=xl",
                         "/api/v1/cart",
                         "/favicon.ico",
                         "/images/banner-2026-summer.webp"};
  const char* agents[] = {
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/120.0.0.0 Safari/537.36",
      "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
      "Gecko) Version/17.1 Mobile/15E148 Safari/604.1",
      "curl/8.4.0", "Googlebot/2.1 (+http://www.google.com/bot.html)"};
  const char* months[] = {"Sep", "Oct"};
  int64_t written = 0, line = 0;
  std::string buf;
  while (written < bytes) {
    int day = 1 + int(line / 200000 % 28);
    // One draw feeds all the random fields through shifts and remainders. A remainder of 0 by 13
    // gives a 404, and by 17 a size of "-" instead of a number, so the parser also meets lines
    // without a byte count.
    uint64_t r = rng();
    buf = fmt::format(
        "{}.{}.{}.{} - - [{:02d}/{}/2026:{:02d}:{:02d}:{:02d} +0300] \"{} {} HTTP/1.1\" {} {} "
        "\"{}\" \"{}\"\n",
        r % 223 + 1, r >> 8 & 255, r >> 16 & 255, r >> 24 & 255, day, months[line / 5600000 % 2],
        (r >> 32) % 24, (r >> 37) % 60, (r >> 43) % 60, methods[r % 5], paths[r % 7],
        r % 13 == 0 ? 404 : 200, r % 17 == 0 ? std::string("-") : std::to_string(r % 250000),
        r % 3 ? "-" : "https://example.com/", agents[r % 4]);
    std::fwrite(buf.data(), 1, buf.size(), f);
    written += int64_t(buf.size());
    line++;
  }
  // fclose writes out what is still buffered, so a disk that fills up at that point shows in the
  // exit status.
  return std::fclose(f) == 0 ? 0 : 1;
}

// Prints the seconds of the scan, the log offset it reached and the bytes it counted, on one line
// for the script. The state is replaced by one user and one site, and this setup stays outside the
// timed part.
int scan(const std::string& home, const std::string& domain) {
  {
    std::scoped_lock lk(stateMu);
    state.Users = {SiteUser{.Name = "bench", .Home = home}};
    state.Sites = {Site{.Domain = domain, .User = "bench"}};
  }
  auto t0 = clock_::now();
  scanTraffic();
  double s = std::chrono::duration<double>(clock_::now() - t0).count();
  int64_t total = 0, offset = 0;
  {
    std::scoped_lock lk(statsMu);
    for (const auto& [day, sites] : trafficByDay)
      for (const auto& [site, b] : sites) total += b;
    // The key must be built by siteLogPath as here: operator[] on an absent key inserts 0, so a
    // path the scan did not record prints offset 0 rather than failing.
    offset = logOffsets[siteLogPath(home, domain, "access")];
  }
  fmt::print("{:.6f} {} {}\n", s, offset, total);
  return 0;
}

// The counter restarts for the second file, so both hold the same entries, and the directory ends
// up with about twice the given size.
int genjournal(const std::string& dir, int64_t bytes) {
  for (const char* name : {"ops.jsonl.1", "ops.jsonl"}) {
    FILE* f = std::fopen((dir + "/" + name).c_str(), "w");
    if (!f) return 1;
    int64_t written = 0;
    for (int64_t i = 0; written < bytes; i++) {
      // Entries are one second apart; those whose index divides by 50 (0, 50, 100) carry an error
      // status and text, the others an empty error.
      OpEntry e{.Time = Time::fromUnix(1790000000 + i, 123456789),
                .User = "admin",
                .IP = "203.0.113.7",
                .Action = "Сайт: сохранение",
                .Object = fmt::format("site{}.example.com", i % 1000),
                .Status = i % 50 ? OpStatus::ok : OpStatus::error,
                .Error = i % 50 ? "" : "nginx -t: ошибка конфигурации",
                .Ms = i % 900};
      std::string line = encodeAPI(toJSON(e)) + "\n";
      std::fwrite(line.data(), 1, line.size(), f);
      written += int64_t(line.size());
    }
    std::fclose(f);
  }
  return 0;
}

int tail(const std::string& home, int runs) {
  homeDir = home;
  size_t got = 0;
  auto t0 = clock_::now();
  for (int i = 0; i < runs; i++) got = tailJSONL<OpEntry>("ops.jsonl", 500).size();
  double s = std::chrono::duration<double>(clock_::now() - t0).count() / runs;
  fmt::print("{:.6f} {}\n", s, got);
  // A journal with fewer than 500 entries makes the run fail, since its time would not stand for a
  // full tail.
  return got == 500 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Without arguments argv[1] is null, and a std::string must not be built from that.
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "genlog" && argc == 4) return genlog(argv[2], std::stoll(argv[3]));
  if (mode == "scan" && argc == 4) return scan(argv[2], argv[3]);
  if (mode == "genjournal" && argc == 4) return genjournal(argv[2], std::stoll(argv[3]));
  if (mode == "tail" && argc == 4) return tail(argv[2], std::stoi(argv[3]));
  std::fprintf(stderr, "usage: zv-traffic-bench genlog|scan|genjournal|tail ...\n");
  return 2;
}
