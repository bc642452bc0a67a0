/*
 * Runs a change to the global state as a cycle: copy it, let a callback edit it and the system,
 * then save, or go back to the copy and run the undo. The entry points differ in who takes stateMu
 * and in how undos are gathered.
 */
#include "core/change.h"

#include <mutex>

#include "core/locks.h"
#include "core/log.h"
#include "core/names.h"
#include "core/notices.h"

namespace zv {

namespace {

// Once per unread notice: a disk that stays full does not fill the list.
void raiseSaveFailure(const Error& cause) {
  addNotice(NoticeLevel::error, "save",
            "Панель не смогла сохранить своё состояние: " + firstLine(cause.text));
}

}  // namespace

StateChange::StateChange() : before_(state) {}

void StateChange::restore() {
  state = before_;
}

Status StateChange::commit(const Undo& undo) {
  auto saved = saveChecked();
  if (saved) return {};
  Error err = wrap(kSaveFailed, saved.error());
  // Memory goes back before undo runs, and the notice comes later still, since anything added to
  // the state earlier would be lost here. The move uses up the copy, so restore() must not follow
  // a failed commit.
  state = std::move(before_);
  if (undo)
    if (auto st = undo(); !st)
      err = Error{err.text + "; откат: " + st.error().text, false, err.cause};
  logf("save: {}", err.text);
  raiseSaveFailure(saved.error());
  return std::unexpected(err);
}

void saveNotices() {
  if (auto st = saveChecked(); !st) {
    logf("save: {}", st.error().text);
    raiseSaveFailure(st.error());
  }
}

Undo undoAll(std::vector<Undo> steps) {
  return [steps = std::move(steps)]() -> Status {
    std::string errs;
    // With steps {a, empty, b}, b runs first, then a, even if b failed.
    for (auto it = steps.rbegin(); it != steps.rend(); ++it)
      if (*it)
        if (auto st = (*it)(); !st) errs += (errs.empty() ? "" : "\n") + st.error().text;
    if (errs.empty()) return {};
    return fail(errs);
  };
}

Status changeState(const std::function<Result<Undo>()>& change) {
  std::scoped_lock lk(stateMu);
  return changeStateLocked(change);
}

Status changeStateLocked(const std::function<Result<Undo>()>& change) {
  // The copy has to exist before change() makes its first edit.
  StateChange c;
  auto undo = change();
  if (!undo) {
    c.restore();
    return std::unexpected(undo.error());
  }
  return c.commit(*undo);
}

Status changeStateInSteps(const std::function<Status(std::vector<Undo>& done)>& change) {
  StateChange c;
  std::vector<Undo> done;
  auto st = change(done);
  if (st) return c.commit(undoAll(std::move(done)));
  c.restore();
  auto back = undoAll(std::move(done))();
  if (back) return st;
  const Error& err = st.error();
  // A user's mistake that the panel then failed to clean up after is the panel's error.
  return std::unexpected(Error{err.text + "; откат: " + back.error().text, false, err.cause});
}

}  // namespace zv
