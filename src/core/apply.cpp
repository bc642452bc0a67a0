/*
 * Applies a set of file writes and removals as one step that either takes hold or is rolled back.
 * Before anything is touched, the plan's paths are read into a snapshot; then come the writes with
 * their owners, the removals, the test and the reload, and the first failure sends control to one
 * rollback that restores the snapshot and tests again. AppliedChange keeps such a snapshot past
 * the call, so a later step of the caller can still undo the change. Errors during a rollback are
 * collected rather than stopping it.
 */
#include "core/apply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <memory>

#include "core/files.h"
#include "core/run.h"

namespace zv {

namespace {

// The whole file behind an open descriptor.
Status readAll(int fd, const std::string& path, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sysErr("read", path, errno));
    }
    if (n == 0) return {};
    // A read may return less than asked, so only a count of 0 ends the loop: 70000 bytes can
    // arrive as 65536, then 4464, then 0.
    out.append(buf, size_t(n));
  }
}

std::string joinLines(const std::vector<std::string>& errs) {
  std::string text;
  for (const auto& e : errs) text += (text.empty() ? "" : "\n") + e;
  return text;
}

}  // namespace

Result<FileSnapshot> FileSnapshot::take(std::vector<std::string> paths) {
  FileSnapshot snap;
  for (auto& path : paths) {
    Entry e;
    e.path = std::move(path);
    const std::string real = P(e.path);
    struct stat st {};
    if (lstat(real.c_str(), &st) != 0) {
      // Both codes mean nothing is there, and the entry is stored with its default kind, missing.
      // Another error ends take(), since the old content is unknown.
      if (errno != ENOENT && errno != ENOTDIR) return std::unexpected(sysErr("stat", real, errno));
      snap.entries_.push_back(std::move(e));
      continue;
    }
    e.mode = st.st_mode & 07777;
    e.uid = st.st_uid;
    e.gid = st.st_gid;
    if (S_ISLNK(st.st_mode)) {
      // readlink writes no terminator and returns the length, so the resize below cuts the spare
      // byte: a size of 11 gives a buffer of 12, cut back to 11.
      std::string target(size_t(st.st_size) + 1, '\0');
      ssize_t n = readlink(real.c_str(), target.data(), target.size());
      if (n < 0) return std::unexpected(sysErr("readlink", real, errno));
      target.resize(size_t(n));
      e.kind = Entry::link;
      e.data = std::move(target);
      snap.entries_.push_back(std::move(e));
      continue;
    }
    if (!S_ISREG(st.st_mode)) return fail(fmt::format("{}: не обычный файл", real));
    // With O_NOFOLLOW the open fails if the path became a symbolic link after lstat, so a link's
    // target is not stored as the file's own content.
    int fd = open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(sysErr("open", real, errno));
    Status r = readAll(fd, real, e.data);
    close(fd);
    if (!r) return std::unexpected(r.error());
    e.kind = Entry::file;
    snap.entries_.push_back(std::move(e));
  }
  return snap;
}

Status FileSnapshot::restore() const {
  std::vector<std::string> errs;
  for (const auto& e : entries_) {
    const std::string real = P(e.path);
    if (e.kind == Entry::missing) {
      // ENOTDIR: a parent is not a directory, so the file cannot be there either.
      if (unlink(real.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
        errs.push_back(sysErr("remove", real, errno).text);
      continue;
    }
    if (e.kind == Entry::link) {
      // symlink refuses a name that exists, so whatever was put there goes first; ENOENT is fine
      // because the name is then already free.
      if (unlink(real.c_str()) != 0 && errno != ENOENT) {
        errs.push_back(sysErr("remove", real, errno).text);
        continue;
      }
      if (symlink(e.data.c_str(), real.c_str()) != 0) {
        errs.push_back(sysErr("symlink", real, errno).text);
        continue;
      }
    } else if (auto st = writeFile(e.path, e.data, e.mode); !st) {
      errs.push_back(st.error().text);
      continue;
    }
    struct stat now {};
    if (lstat(real.c_str(), &now) == 0 && (now.st_uid != e.uid || now.st_gid != e.gid) &&
        lchown(real.c_str(), e.uid, e.gid) != 0)
      errs.push_back(sysErr("chown", real, errno).text);
  }
  if (errs.empty()) return {};
  return fail(joinLines(errs));
}

namespace {

// applyFiles on a snapshot taken by the caller.
Status applyOver(const ApplyPlan& plan, const FileSnapshot& snap) {
  bool reloading = false;
  auto steps = [&]() -> Status {
    for (const auto& f : plan.files) {
      if (auto st = writeFile(f.path, f.content, f.mode); !st) return st;
      if (!f.owner.empty()) {
        RunResult r = run("chown", {f.owner, P(f.path)});
        if (r.err) return std::unexpected(*r.err);
      }
    }
    for (const auto& p : plan.removes)
      if (auto st = removeFile(p); !st) return st;
    if (plan.test)
      if (auto st = plan.test(); !st) return st;
    // Set before the call, so the rollback can tell a failed reload from an earlier failure, after
    // which the service was not yet asked to read the new files.
    reloading = true;
    if (plan.reload) return plan.reload();
    return {};
  };
  Status result = steps();
  if (result) return {};

  std::vector<std::string> back;
  if (auto st = snap.restore(); !st) back.push_back(st.error().text);
  Status retest = plan.test ? plan.test() : Status{};
  if (!retest) back.push_back(retest.error().text);
  // A failed reload may have left the service down or half-loaded; the old files bring it back.
  if (reloading && plan.reload && retest)
    if (auto st = plan.reload(); !st) back.push_back(st.error().text);
  if (back.empty()) return result;
  return std::unexpected(wrap("{}; откат: " + joinLines(back), result.error()));
}

// Removed paths are included, since a rollback has to recreate them.
Result<FileSnapshot> snapshotOf(const ApplyPlan& plan) {
  std::vector<std::string> paths;
  for (const auto& f : plan.files) paths.push_back(f.path);
  paths.insert(paths.end(), plan.removes.begin(), plan.removes.end());
  return FileSnapshot::take(std::move(paths));
}

}  // namespace

Status applyFiles(const ApplyPlan& plan) {
  auto snap = snapshotOf(plan);
  if (!snap) return std::unexpected(snap.error());
  return applyOver(plan, *snap);
}

Result<AppliedChange> AppliedChange::apply(const ApplyPlan& plan, std::function<Status()> reload) {
  auto snap = snapshotOf(plan);
  if (!snap) return std::unexpected(snap.error());
  if (auto st = applyOver(plan, *snap); !st) return std::unexpected(st.error());
  AppliedChange c;
  c.before_ = std::move(*snap);
  // The plan's own reload already ran inside applyOver; the one stored here serves only undo().
  c.reload_ = reload ? std::move(reload) : plan.reload;
  return c;
}

// Changes nothing itself, so it must be called before the caller touches the paths; with an empty
// reload, undo() only puts the files back.
Result<AppliedChange> AppliedChange::keep(std::vector<std::string> paths,
                                          std::function<Status()> reload) {
  auto snap = FileSnapshot::take(std::move(paths));
  if (!snap) return std::unexpected(snap.error());
  AppliedChange c;
  c.before_ = std::move(*snap);
  c.reload_ = std::move(reload);
  return c;
}

Status AppliedChange::undo() const {
  if (!before_) return {};
  std::vector<Error> errs;
  if (auto st = before_->restore(); !st) errs.push_back(st.error());
  if (reload_)
    if (auto st = reload_(); !st) errs.push_back(st.error());
  if (errs.empty()) return {};
  // A lone error is passed on whole; several are merged into one text, with the first as cause.
  if (errs.size() == 1) return std::unexpected(errs.front());
  std::vector<std::string> texts;
  for (const auto& e : errs) texts.push_back(e.text);
  return std::unexpected(
      Error{joinLines(texts), false, std::make_shared<const Error>(errs.front())});
}

}  // namespace zv
