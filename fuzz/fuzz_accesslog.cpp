// Access-log lines of the traffic statistics: one whole line, or the same line in pieces as a
// scan reads it, count the same.
#include "fuzz.h"
#include "monitoring/stats.h"
#include "monitoring/traffic.h"

// The statistics store lives with the rest of the monitoring code, which this target leaves
// out; the line parser never touches it.
namespace zv {
std::map<std::string, std::map<std::string, int64_t>> trafficByDay;
std::map<std::string, int64_t> logOffsets;
}  // namespace zv

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 32;
  std::string_view line(reinterpret_cast<const char*>(data + 1), size - 1);
  if (line.find('\n') != std::string_view::npos) return 0;  // the scan splits at line feeds
  auto whole = zv::parseLogLine(line);
  zv::LogLineParser p;
  for (size_t i = 0; i < line.size(); i += piece)
    p.feed(line.data() + i, std::min(piece, line.size() - i));
  auto pieces = p.finish();
  if (!whole) return 0;
  zvfuzz::check(pieces.has_value(), "pieces count what the whole line counts", line);
  auto day = zv::logDay(std::string_view(pieces->date.data(), pieces->date.size()));
  zvfuzz::check(day && *day == whole->first && pieces->bytes == whole->second,
                "the same day and bytes from pieces", line);
  zvfuzz::check(whole->second >= 0, "bytes are never negative", line);
  zvfuzz::check(whole->first.size() == 10 && whole->first[4] == '-' && whole->first[7] == '-',
                "the day is YYYY-MM-DD", whole->first);
  // The parser is ready for the next line after a finish.
  p.feed(line.data(), line.size());
  auto next = p.finish();
  zvfuzz::check(next && next->bytes == whole->second, "the parser starts each line afresh", line);
  return 0;
}
