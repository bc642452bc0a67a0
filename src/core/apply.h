// The one way a configuration change reaches the system: snapshot what is there, write
// atomically, test with the owning program, reload; on any failure put every file back as it
// was and test again, so a refused change leaves the service on its previous configuration.
#pragma once
#include <sys/types.h>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"

namespace zv {

struct FileWrite {
  std::string path;  // system path (through P)
  std::string content;
  mode_t mode = 0644;
  std::string owner;  // "user" or "user:group", empty = as is
};

struct ApplyPlan {
  std::vector<FileWrite> files;
  std::vector<std::string> removes;  // system paths removed after the writes
  std::function<Status()> test;      // the owning program's check; none = nothing to test
  std::function<Status()> reload;    // makes the service read the files; none = nothing
};

// What a set of system paths hold now, to be put back later. A missing path stays missing on
// restore (the file written since is removed); a path that exists but cannot be read makes
// take() fail, so nothing is ever changed that could not be put back. A symbolic link is kept
// as a link. Contents, mode and owner are restored exactly.
class FileSnapshot {
 public:
  static Result<FileSnapshot> take(std::vector<std::string> paths);
  // Puts every path back; tries all of them and reports every failure.
  Status restore() const;

 private:
  struct Entry {
    std::string path;
    enum Kind { missing, file, link } kind = missing;
    std::string data;  // contents, or the link's target
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
  };
  std::vector<Entry> entries_;
};

// Writes plan.files (then their owners), removes plan.removes, runs test then reload. On a
// failure every path is restored and the test runs again (and the reload, when it was the
// reload that failed, so the service is back on the old files); the error is the step's own,
// with a rollback failure appended ("; откат: ...").
Status applyFiles(const ApplyPlan& plan);

}  // namespace zv
