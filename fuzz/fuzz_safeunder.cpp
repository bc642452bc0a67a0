// Paths from the file manager and the FTP homes against a base: safeUnder.
#include "core/files.h"
#include "core/names.h"
#include "fuzz.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = zvfuzz::fields(data, size, 2);
  // The base is always an absolute path the panel built; the path is the client's.
  std::string base = f[0].empty() || f[0][0] != '/' ? "/home/" + f[0] : f[0];
  const std::string& path = f[1];
  auto [full, ok] = zv::safeUnder(base, path);
  if (!ok) {
    zvfuzz::check(full.empty(), "a refused path gives no path", path);
    return 0;
  }
  std::string b = zv::cleanPath(base);
  zvfuzz::check(full == b || full.starts_with(b == "/" ? "/" : b + "/"),
                "the path stays under the base", full);
  zvfuzz::check(zv::cleanPath(full) == full, "the result is clean", full);
  zvfuzz::check(full.starts_with('/'), "the result is absolute", full);
  if (full != "/") {
    for (size_t i = 1; i <= full.size();) {
      size_t j = std::min(full.find('/', i), full.size());
      std::string_view seg(full.data() + i, j - i);
      zvfuzz::check(!seg.empty() && seg != "." && seg != "..", "no empty or dot segment", full);
      i = j + 1;
    }
  }
  zvfuzz::check(full.find('\0') == std::string::npos, "no NUL", full);
  return 0;
}
