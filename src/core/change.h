// The one cycle of a change to the state: copy, change, carry it to the system, save, or put
// everything back. An action answers "ok" only when its change is in state.json; a state that
// could not be written takes the change back out of memory and the files it wrote off the disk.
#pragma once
#include <functional>
#include <vector>

#include "core/error.h"
#include "core/state.h"

namespace zv {

// Puts back what a change wrote to the system (files, users); empty when it wrote nothing.
using Undo = std::function<Status()>;

// Several undos as one, run last first (the opposite of the order they were made in); every
// one runs, and every failure is reported. Empty undos are skipped.
Undo undoAll(std::vector<Undo> steps);

// The text every refused save answers with; the cause follows.
inline constexpr const char* kSaveFailed =
    "Панель не смогла сохранить своё состояние, изменение отменено: {}";

// A change in progress. Made with stateMu held, and the lock stays held until commit() or
// restore(): the copy is the state as it was before anything of this change touched it.
class StateChange {
 public:
  StateChange();
  StateChange(const StateChange&) = delete;
  StateChange& operator=(const StateChange&) = delete;

  // Saves the state. When it cannot be written, the state comes back as it was, `undo` puts the
  // system back, and an error notice is raised (in memory only: it reaches the file with the
  // next save that succeeds, so a disk that stays full cannot make it loop). The error names
  // the failed save and, when undo failed too, what could not be put back.
  Status commit(const Undo& undo = {});
  // Takes the change back out of memory (a later step failed before anything was saved).
  void restore();

 private:
  State before_;
};

// For background work whose change is only notices (and dates read back from files): they stay
// in memory whatever happens, since the administrator must see them, on a full disk above all.
// The save is tried; a refusal is logged and raised as its own notice. Caller holds stateMu.
void saveNotices();

// The whole cycle under stateMu, taken here: `change` edits `state` and carries it to the
// system, answering how to put the system back (an empty Undo when it wrote nothing); a failed
// change has undone its own writes, and the state comes back as it was. Then the state is
// saved as StateChange::commit does.
Status changeState(const std::function<Result<Undo>()>& change);
// The same cycle for a caller that holds stateMu already: it looked the object up, or began
// recording its intent, under the lock the change must not let go of.
Status changeStateLocked(const std::function<Result<Undo>()>& change);
// The cycle for a change of several steps, each of which may fail after others have written,
// for a caller that holds stateMu: a step that wrote to the system adds how to put it back to
// `done` at once, and a step that fails has undone its own writes. When `change` fails, the
// state comes back as it was and everything in `done` is undone, last first; the error is the
// step's own, with what could not be put back appended ("; откат: ..."). Otherwise the state is
// saved as StateChange::commit does, with `done` as its undo.
Status changeStateInSteps(const std::function<Status(std::vector<Undo>& done)>& change);

}  // namespace zv
