// Acting as a site user. Site users own their homes and can swap any entry there for a link at
// any moment, so root never opens, creates, renames or removes a path inside one: it takes the
// user's file-system identity (in-process, for one thread) or starts the command as the user,
// and the kernel's own permission checks decide where the user's links may lead.
#pragma once
#include <sys/types.h>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/run.h"

namespace zv {

struct UserIds {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups, the primary one included
};

// From the system's user and group databases; an unknown name, or one that maps to uid 0 or
// gid 0, is an error: acting "as" such a user would be acting as root.
Result<UserIds> lookupUser(const std::string& name);

// Switches the calling thread's file-system identity (groups, fsgid, fsuid) to the user's and
// back at the end of the scope. The other threads of the process keep theirs: the raw system
// calls act on one thread, while glibc's setgroups() would change every thread. Leaving fsuid
// 0 also drops the thread's DAC-override, FOWNER and CHOWN capabilities, so opens, creates,
// renames, unlinks, chmods and chowns inside the scope get exactly the user's rights.
// Nothing inside may wait for other work on this thread (no coroutine suspension).
class UserScope {
 public:
  explicit UserScope(const UserIds& u);
  ~UserScope();
  UserScope(const UserScope&) = delete;
  UserScope& operator=(const UserScope&) = delete;
  // Whether the switch took effect; when not, nothing may be done in the scope.
  const Status& status() const { return status_; }

 private:
  Status status_;
  bool switched_ = false;
  uid_t oldFsuid_ = 0;
  gid_t oldFsgid_ = 0;
  std::vector<gid_t> oldGroups_;
};

// fn() with the user's file-system identity, or as the process when `u` is null. A switch that
// did not take effect fails closed: fn is not called.
template <class F>
auto asUser(const UserIds* u, F&& fn) -> decltype(fn()) {
  if (!u) return fn();
  UserScope scope(*u);
  if (!scope.status()) return std::unexpected(scope.status().error());
  return fn();
}

// The command run as the user (runuser sets uid, gid and the user's groups before exec);
// unchanged when `u` is null.
Cmd asUserCmd(Cmd c, const UserIds* u);
// The same by user name; unchanged when `user` is empty.
Cmd asUserCmd(Cmd c, const std::string& user);

}  // namespace zv
