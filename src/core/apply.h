// The one way a configuration change reaches the system: snapshot what is there, write
// atomically, test with the owning program, reload; on any failure put every file back as it
// was and test again, so a refused change leaves the service on its previous configuration.
#pragma once
#include <sys/types.h>
#include <functional>
#include <optional>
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

// A change already on the system that a later step may still have to take back: the files as
// they were before it, and what makes the service read them again. An empty one (made by the
// default constructor) stands for a change that wrote nothing; its undo() does nothing.
class AppliedChange {
 public:
  AppliedChange() = default;
  // applyFiles(plan), keeping what the files held before it. `reload` is what undo() runs once
  // they are back; plan.reload when none is given.
  static Result<AppliedChange> apply(const ApplyPlan& plan, std::function<Status()> reload = {});
  // What `paths` hold now, for a change the caller makes next by other means (several applies
  // in a row, or a removal that must stand whatever the reload answers).
  static Result<AppliedChange> keep(std::vector<std::string> paths,
                                    std::function<Status()> reload = {});

  // Puts every file back, then reloads, the reload even when a file could not be put back (the
  // others must still be read). A failure names what was not undone, with the step's own
  // error as its cause.
  Status undo() const;

 private:
  std::optional<FileSnapshot> before_;
  std::function<Status()> reload_;
};

}  // namespace zv
