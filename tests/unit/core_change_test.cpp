// The change cycle of several steps: what a failed step, a failed undo and a refused save leave
// behind in memory, on disk and in what was undone.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/change.h"
#include "core/locks.h"
#include "core/state.h"
#include "support/scratch.h"

using namespace zv;
namespace fs = std::filesystem;

namespace {

class ChangeSteps : public zv::testing::ScratchRoot {
 protected:
  ChangeSteps() : ScratchRoot("change") {}

  std::vector<std::string> undone;  // the undos in the order they ran

  Undo step(const std::string& name, bool fails = false) {
    return [this, name, fails]() -> Status {
      undone.push_back(name);
      if (fails) return fail(name + " не отменён");
      return {};
    };
  }
  std::string saved() { return readFileRaw(homeDir + "/etc/state.json"); }
};

TEST_F(ChangeSteps, AFailedStepPutsBackTheStateAndUndoesTheStepsBeforeItLastFirst) {
  struct Case {
    const char* name;
    bool undoFails;
    std::string err;
    bool user;
  };
  const std::vector<Case> cases = {
      {"undos succeed", false, "Папка не создана", true},
      {"an undo fails", true, "Папка не создана; откат: второй не отменён", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    undone.clear();
    std::scoped_lock lk(stateMu);
    state.Settings.Email = "before@example.com";
    auto st = changeStateInSteps([&](std::vector<Undo>& done) -> Status {
      state.Settings.Email = "during@example.com";
      done.push_back(step("первый"));
      done.push_back({});  // a step that wrote nothing
      done.push_back(step("второй", c.undoFails));
      return userErr("Папка не создана");
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, c.err);
    EXPECT_EQ(st.error().user, c.user);
    EXPECT_EQ(state.Settings.Email, "before@example.com");
    // Every undo runs, also after one failed.
    EXPECT_EQ(undone, (std::vector<std::string>{"второй", "первый"}));
    EXPECT_EQ(saved(), "");  // nothing was saved
  }
}

TEST_F(ChangeSteps, ASuccessIsSavedAndUndoesNothing) {
  std::scoped_lock lk(stateMu);
  ASSERT_TRUE(changeStateInSteps([&](std::vector<Undo>& done) -> Status {
    state.Settings.Email = "after@example.com";
    done.push_back(step("первый"));
    return {};
  }));
  EXPECT_TRUE(undone.empty());
  EXPECT_NE(saved().find("after@example.com"), std::string::npos);
}

TEST_F(ChangeSteps, ARefusedSaveUndoesEveryStep) {
  // The state file's place is taken by a folder: the write cannot succeed.
  fs::create_directories(homeDir + "/etc/state.json");
  std::scoped_lock lk(stateMu);
  auto st = changeStateInSteps([&](std::vector<Undo>& done) -> Status {
    state.Settings.Email = "after@example.com";
    done.push_back(step("первый"));
    done.push_back(step("второй"));
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(
      st.error().text.starts_with("Панель не смогла сохранить своё состояние, изменение "
                                  "отменено: "))
      << st.error().text;
  EXPECT_EQ(state.Settings.Email, "");
  EXPECT_EQ(undone, (std::vector<std::string>{"второй", "первый"}));
}

}  // namespace
