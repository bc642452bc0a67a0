// Outgoing traffic per site and day, counted from the sites' nginx access logs (combined
// format) incrementally by byte offset.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zv {

// A site's log of one kind ("access", "error", "php"): the owner's root-owned log folder
// (siteLogDir) + "/" + domain + "." + kind + ".log".
std::string siteLogPath(const std::string& user, const std::string& domain,
                        const std::string& kind);

// "05/Oct/2026" -> "2026-10-05"; nullopt for anything that is not such a date.
std::optional<std::string> logDay(std::string_view ddMonYYYY);

// Reads one log line piece by piece, so that a line of any length costs constant memory.
// The day is the date after the first "[", the bytes are the second field after the first
// double quote that is followed by a blank (the body size in the combined format).
class LogLineParser {
 public:
  void feed(const char* p, size_t n);
  struct Counted {
    std::array<char, 11> date;  // "dd/Mon/yyyy" as written, not yet checked
    int64_t bytes;
  };
  // The line's date and bytes when it has both; the parser is then ready for the next line.
  std::optional<Counted> finish();

 private:
  void reset();
  int64_t len_ = 0;
  int64_t bracket_ = -1;
  char date_[11] = {};
  int dateN_ = 0;
  enum { kSeekQuote, kQuoteSeen, kFields, kDone } quote_ = kSeekQuote;
  int field_ = 0;  // fields started after the quote
  bool inField_ = false;
  uint64_t num_ = 0;
  bool numOK_ = true;
  int digits_ = 0;
};

// Convenience for one whole line (without its line feed): ("2026-10-05", bytes) or nullopt.
std::optional<std::pair<std::string, int64_t>> parseLogLine(std::string_view line);

struct LogCount {
  int64_t offset = 0;                   // where the next scan starts
  std::map<std::string, int64_t> days;  // "2026-10-05" -> bytes
};
// Counts the complete lines of an open file from `offset` up to the file's size when called;
// a last line without its line feed is left for the next scan.
LogCount countLog(int fd, int64_t offset);

// Days ("YYYY-MM-DD") more than 400 days before `today` go, and so do keys that are no date.
void pruneTraffic(std::map<std::string, std::map<std::string, int64_t>>& traffic,
                  const std::string& today);

// Today's local date as "YYYY-MM-DD", and the day `back` days before a day.
std::string localToday();
std::string dayBefore(const std::string& day, int back);

// Scans every site's access log from where the previous scan stopped (statsMu, stateMu).
void scanTraffic();

}  // namespace zv
