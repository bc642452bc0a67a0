// Reading back what a test wrote or the code under test left, on the real file system.
#pragma once
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace zv::testing_files {

// The whole file ("" when it cannot be read). A real path: readFile would map it under the
// scratch root a second time.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The permission bits, 07777 when the path cannot be stat'ed (no mode a test expects).
inline mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// The permission bits of the path itself, never of what a link there points to (a link reads
// 0777): for checks that nothing was swapped for a link. 07777 when it cannot be lstat'ed.
inline mode_t modeNoFollow(const std::filesystem::path& p) {
  struct stat st {};
  if (lstat(p.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

}  // namespace zv::testing_files
