// The journal and notice pages: the panel's journals, the sites' own logs and the notices.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/timeutil.h"

namespace zv {

struct SiteLog {
  std::string site, kind, path;  // path as the state names it (not mapped to the demo root)
  std::string user;              // the owner
};
// Every readable site log, in site order and then "access", "error", "php". Caller holds
// stateMu.
std::vector<SiteLog> siteLogsLocked();

// Lower case for Latin and Cyrillic text in UTF-8; other characters stay as they are.
std::string lowerText(std::string_view s);

// The last lines of one listed site log, newest first: at most `lines` (outside 1..5000:
// 300) of those containing `q` without regard to case. Anything that is not exactly a listed
// log, or a listed log that has been replaced by a link or by something other than a file,
// is refused with "Нет такого журнала".
Result<std::vector<std::string>> readSiteLog(const std::string& path, int64_t lines,
                                             const std::string& q);

}  // namespace zv
