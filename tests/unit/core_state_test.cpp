/*
 * Checks how the panel's state goes from JSON text to the global state and back to etc/state.json
 * under homeDir. The pure tests feed loadStateText strings and look at the defaults it fills in,
 * while the StateFiles tests call mustLoad and saveChecked on a scratch home and inspect modes,
 * leftovers and failures. Saving is done with stateMu held, and mustLoad must come first because
 * it creates the folders. Password hashing and the lookups over the site list work on the same
 * global state.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>
#include <fstream>

#include "core/files.h"
#include "core/find.h"
#include "core/globals.h"
#include "core/locks.h"
#include "core/state.h"
#include "support/files.h"
#include "support/scratch.h"

using namespace zv;
using zv::testing_files::modeOf;
namespace fs = std::filesystem;

namespace {

// Gives each test a scratch home that does not exist yet, so folder creation is part of what is
// tested.
class StateFiles : public zv::testing::ScratchRoot {
 protected:
  StateFiles() : ScratchRoot("state") {}
  void SetUp() override {
    ScratchRoot::SetUp();
    // The home starts missing: saving makes its folders, with their modes.
    fs::remove_all(homeDir);
  }
  std::string stateFile() { return homeDir + "/etc/state.json"; }
};

}  // namespace

TEST(StateDefaults, AppliedOnlyWhereTheFileLeavesThemUnset) {
  // An hour of 0 is a real choice (midnight) and is kept, whereas 0 for backup_keep or disk_warn
  // and an empty admin_user count as unset and become 7, 90 and "admin".
  struct {
    const char* json;
    int64_t hour, keep, warn;
    const char* admin;
  } cases[] = {
      {"{}", 3, 7, 90, "admin"},
      {R"({"settings":{"backup_hour":0,"backup_keep":0,"disk_warn":0,"admin_user":""}})", 0, 7, 90,
       "admin"},
      {R"({"settings":{"backup_hour":23,"backup_keep":2,"disk_warn":75,"admin_user":"boss"}})", 23,
       2, 75, "boss"},
      {R"({"settings":null})", 3, 7, 90, "admin"},
  };
  for (auto& c : cases) {
    auto s = loadStateText(c.json);
    ASSERT_TRUE(s) << c.json;
    EXPECT_EQ(s->Settings.BackupHour, c.hour) << c.json;
    EXPECT_EQ(s->Settings.BackupKeep, c.keep) << c.json;
    EXPECT_EQ(s->Settings.DiskWarn, c.warn) << c.json;
    EXPECT_EQ(s->Settings.AdminUser, c.admin) << c.json;
  }
}

TEST(StateDefaults, SecretIsFreshUntilSavedAndListsMayBeNull) {
  // Two separate loads without a stored secret must each generate their own, so a constant default
  // would fail the comparison below.
  auto a = loadStateText("{}"), b = loadStateText(R"({"sites":null,"certs":[]})");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Settings.PMASecret.size(), 32u);
  EXPECT_NE(a->Settings.PMASecret, b->Settings.PMASecret);
  EXPECT_TRUE(b->Sites.empty());
  EXPECT_TRUE(b->Certs.empty());
  auto kept = loadStateText(R"({"settings":{"pma_secret":"fixed"}})");
  EXPECT_EQ(kept->Settings.PMASecret, "fixed");
  // null stands for an empty list, but a value of the wrong JSON type is an error: an array as the
  // whole document, or an object where the site list belongs.
  EXPECT_FALSE(loadStateText("[]"));
  EXPECT_FALSE(loadStateText(R"({"sites":{}})"));
}

TEST_F(StateFiles, LoadSaveLoadKeepsEverythingAndTheFileIsPrivate) {
  mustLoad();
  EXPECT_EQ(modeOf(homeDir + "/etc"), 0700u);
  EXPECT_EQ(modeOf(homeDir + "/var"), 0700u);
  EXPECT_FALSE(fs::exists(stateFile()));  // loading writes nothing back
  std::string secret;
  {
    std::lock_guard l(stateMu);
    secret = state.Settings.PMASecret;
    state.Sites.push_back(Site{.Domain = "example.com"});
    // A stale temporary from an interrupted save, readable by everyone.
    std::ofstream(stateFile() + ".tmp") << "junk";
    // If the save reused this file along with its 0644 mode, the state with its secret would end
    // up readable by everyone; the 0600 check below catches that.
    chmod((stateFile() + ".tmp").c_str(), 0644);
    ASSERT_TRUE(saveChecked());
  }
  EXPECT_EQ(modeOf(stateFile()), 0600u);
  EXPECT_FALSE(fs::exists(stateFile() + ".tmp"));
  // Emptying the global state makes sure that what is checked next came from the file and not from
  // memory.
  state = State{};
  mustLoad();
  EXPECT_EQ(state.Settings.PMASecret, secret);
  ASSERT_EQ(state.Sites.size(), 1u);
  EXPECT_EQ(state.Sites[0].Domain, "example.com");
}

// nginx reaches phpMyAdmin under the home's www as the web server's user, so a fresh home is
// traversable even under a strict umask, while etc and var stay private.
TEST_F(StateFiles, FreshHomeIsTraversableAndItsPrivateFoldersAreNot) {
  // With 077 a plain mkdir would give 0700, so 0755 on the home has to be set explicitly. The old
  // mask is restored straight after the load because it belongs to the whole process.
  const mode_t old = umask(077);
  mustLoad();
  umask(old);
  EXPECT_EQ(modeOf(homeDir), 0755u);
  EXPECT_EQ(modeOf(homeDir + "/etc"), 0700u);
  EXPECT_EQ(modeOf(homeDir + "/var"), 0700u);
}

TEST_F(StateFiles, SaveFailureIsReportedAndOldFileStays) {
  mustLoad();
  {
    std::lock_guard l(stateMu);
    ASSERT_TRUE(saveChecked());
  }
  std::string before = readFileRaw(stateFile());
  fs::create_directory(stateFile() + ".tmp");  // the temporary cannot be created
  // The entry inside makes the directory non-empty, so it cannot be cleared out of the way by a
  // plain remove either.
  fs::create_directory(stateFile() + ".tmp/x");
  std::lock_guard l(stateMu);
  state.Settings.Email = "new@example.com";
  EXPECT_FALSE(saveChecked());
  EXPECT_EQ(readFileRaw(stateFile()), before);
}

TEST_F(StateFiles, BrokenFileEndsTheProcessAndIsLeftAlone) {
  fs::create_directories(homeDir + "/etc");
  // The closing "]}" is missing, as in a file cut off halfway.
  std::string broken = R"({"sites": [ {"domain": "a.com"} )";
  std::ofstream(stateFile()) << broken;
  // EXPECT_EXIT runs mustLoad in a child process and matches the pattern against its stderr, so
  // the test itself survives to compare the file.
  EXPECT_EXIT(mustLoad(), ::testing::ExitedWithCode(1), "state.json повреждён: ");
  EXPECT_EQ(readFileRaw(stateFile()), broken);
}

TEST_F(StateFiles, AdminPasswordRoundTripAndRemovesTheFirstStartFile) {
  mustLoad();
  std::ofstream(adminPasswordFile()) << "0123456789abcdef";
  // Called without stateMu held, unlike saveChecked; it stores the hash and saves the state in one
  // go.
  ASSERT_TRUE(setAdminPassword("пароль-1"));
  std::string hash = state.Settings.AdminHash;
  // The prefix names the bcrypt variant (2b) and the cost (10).
  EXPECT_TRUE(hash.starts_with("$2b$10$")) << hash;
  EXPECT_FALSE(fs::exists(adminPasswordFile()));
  EXPECT_NE(readFileRaw(stateFile()).find(hash), std::string::npos);  // saved

  EXPECT_TRUE(checkPassword(hash, "пароль-1"));
  EXPECT_FALSE(checkPassword(hash, "пароль-2"));
  EXPECT_FALSE(checkPassword(hash, ""));
  EXPECT_FALSE(checkPassword("", ""));
  EXPECT_FALSE(checkPassword("not-a-hash", "пароль-1"));
  // Hashes written by other bcrypt tools carry other prefixes.
  EXPECT_TRUE(checkPassword("$2y$" + hash.substr(4), "пароль-1"));
}

TEST_F(StateFiles, PasswordsPastBcryptsLimitAreRefused) {
  mustLoad();
  // bcrypt uses at most 72 bytes of a password, so 72 is the longest accepted and 73 the first
  // refused. The limit counts bytes, not letters: a Cyrillic letter takes two in UTF-8.
  std::string p72(72, 'x');
  ASSERT_TRUE(setAdminPassword(p72));
  std::string hash = state.Settings.AdminHash;
  auto st = setAdminPassword(p72 + "y");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().isUser());
  // A refused change leaves the earlier password in force.
  EXPECT_EQ(state.Settings.AdminHash, hash);
  // bcrypt would ignore the 73rd byte; the check must not.
  EXPECT_TRUE(checkPassword(hash, p72));
  EXPECT_FALSE(checkPassword(hash, p72 + "y"));
}

TEST(StateLookups, FindByFieldAndTheSiteServingAName) {
  std::scoped_lock lk(zv::stateMu);
  zv::state = zv::State{};
  zv::state.Sites = {zv::Site{.Domain = "a.example", .Aliases = {"www.a.example"}},
                     zv::Site{.Domain = "b.example", .Aliases = {"shop.example"}}};
  // The result points into the vector itself, so it is good only until the list changes.
  EXPECT_EQ(zv::find(zv::state.Sites, &zv::Site::Domain, "b.example"), &zv::state.Sites[1]);
  EXPECT_EQ(zv::find(zv::state.Sites, &zv::Site::Domain, "c.example"), nullptr);
  const auto& sites = zv::state.Sites;
  const zv::Site* first = zv::find(sites, &zv::Site::Domain, std::string("a.example"));
  EXPECT_EQ(first, &sites[0]);

  struct Case {
    std::string name, except, servedBy;  // "" = nobody
  } cases[] = {
      {"a.example", "", "a.example"},
      {"www.a.example", "", "a.example"},
      {"shop.example", "", "b.example"},
      {"www.a.example", "a.example", ""},  // the site being edited keeps its own names
      {"shop.example", "a.example", "b.example"},
      {"A.example", "", ""},  // names are compared as stored (normalised before)
      {"nobody.example", "", ""},
  };
  for (const auto& c : cases) {
    const zv::Site* s = zv::siteServing(c.name, c.except);
    EXPECT_EQ(s ? s->Domain : "", c.servedBy) << c.name << " except " << c.except;
  }
  // The state is global; emptying it keeps these sites out of later tests.
  zv::state = zv::State{};
}
