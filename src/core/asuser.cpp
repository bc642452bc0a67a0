#include "core/asuser.h"

#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/log.h"

namespace zv {

namespace {

// setfsuid/setfsgid answer the previous value and change nothing for an id of -1.
uid_t currentFsuid() {
  return uid_t(syscall(SYS_setfsuid, uid_t(-1)));
}
gid_t currentFsgid() {
  return gid_t(syscall(SYS_setfsgid, gid_t(-1)));
}

std::vector<gid_t> threadGroups() {
  int n = int(syscall(SYS_getgroups, 0, nullptr));
  std::vector<gid_t> g(size_t(n > 0 ? n : 0));
  if (n > 0) {
    n = int(syscall(SYS_getgroups, n, g.data()));
    g.resize(size_t(n > 0 ? n : 0));
  }
  return g;
}

bool setThreadGroups(const std::vector<gid_t>& g) {
  return syscall(SYS_setgroups, g.size(), g.empty() ? nullptr : g.data()) == 0;
}

}  // namespace

Result<UserIds> lookupUser(const std::string& name) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (name.empty() || getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
    return userErr("Пользователь {} не найден в системе", name);
  UserIds u{name, pw.pw_uid, pw.pw_gid, {}};
  if (u.uid == 0 || u.gid == 0)
    return userErr("Пользователь {} — это root: действовать от его имени нельзя", name);
  int n = 64;
  for (int tries = 0; tries < 4; tries++) {
    u.groups.assign(size_t(n), 0);
    int got = n;
    if (getgrouplist(name.c_str(), u.gid, u.groups.data(), &got) >= 0) {
      u.groups.resize(size_t(got));
      break;
    }
    n = got > n ? got : n * 4;
    u.groups.clear();
  }
  if (u.groups.empty()) u.groups.push_back(u.gid);
  for (gid_t g : u.groups)
    if (g == 0)
      return userErr("Пользователь {} входит в группу root: действовать от его имени нельзя", name);
  return u;
}

UserScope::UserScope(const UserIds& u) {
  if (u.uid == 0 || u.gid == 0) {
    status_ = userErr("Действовать от имени root как пользователь сайта нельзя");
    return;
  }
  oldFsuid_ = currentFsuid();
  oldFsgid_ = currentFsgid();
  oldGroups_ = threadGroups();
  switched_ = true;
  // Groups and the gid first: changing them needs CAP_SETGID, which stays in the effective set,
  // but the order keeps the thread from ever holding the user's uid with root's groups.
  bool ok = setThreadGroups(u.groups);
  syscall(SYS_setfsgid, u.gid);
  syscall(SYS_setfsuid, u.uid);
  // setfsuid/setfsgid report no failure: read the ids back, and the groups too.
  ok = ok && currentFsgid() == u.gid && currentFsuid() == u.uid;
  if (ok) {
    // The kernel keeps the list sorted.
    auto now = threadGroups(), want = u.groups;
    std::sort(now.begin(), now.end());
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    now.erase(std::unique(now.begin(), now.end()), now.end());
    ok = now == want;
  }
  if (!ok) status_ = fail("не удалось действовать от имени пользователя " + u.name);
}

UserScope::~UserScope() {
  if (!switched_) return;
  syscall(SYS_setfsuid, oldFsuid_);
  syscall(SYS_setfsgid, oldFsgid_);
  bool ok =
      setThreadGroups(oldGroups_) && currentFsuid() == oldFsuid_ && currentFsgid() == oldFsgid_;
  if (!ok) {
    // A worker thread left with a site user's identity would do root's later work with the
    // wrong rights; there is no sound way on.
    logf("files: could not restore the thread's identity: {}", strerror(errno));
    std::abort();
  }
}

Cmd asUserCmd(Cmd c, const UserIds* u) {
  return u ? asUserCmd(std::move(c), u->name) : c;
}

Cmd asUserCmd(Cmd c, const std::string& user) {
  if (user.empty()) return c;
  std::vector<std::string> args{"-u", user, "--", c.program};
  args.insert(args.end(), c.args.begin(), c.args.end());
  c.program = "runuser";
  c.args = std::move(args);
  return c;
}

}  // namespace zv
