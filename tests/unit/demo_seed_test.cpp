// The demo's sample data: every record it seeds must pass the rules the same record would
// meet when made through the console, and what records name must exist. The sample values
// themselves may change freely.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

#include "backups/model.h"
#include "core/files.h"
#include "core/globals.h"
#include "core/json.h"
#include "core/names.h"
#include "core/phpnames.h"
#include "core/state.h"
#include "databases/model.h"
#include "demo/demo.h"
#include "ftpcron/model.h"
#include "php/runtime.h"
#include "sites/model.h"
#include "support/files.h"
#include "support/scratch.h"

using namespace zv;
namespace fs = std::filesystem;

namespace {

using zv::testing_files::modeOf;
using zv::testing_files::slurp;

// Runs demoSeed under a scratch root and holds the records it puts into the global state against
// the checks the console's forms use. brokenRules does most of the work: it takes any State and
// returns its findings as text. A fresh seed must give none, and copies damaged in one place must
// give the expected one. The other tests look at the saved state file, the sample files and access
// log, and at states that already have a site, which the seed must leave alone.
class DemoSeed : public zv::testing::ScratchRoot {
 protected:
  DemoSeed() : ScratchRoot("demo") {}
  void SetUp() override {
    // The base goes first, because rootDir is used right after it.
    ScratchRoot::SetUp();
    // The demo keeps its home where the installed panel does, under the mapped root.
    homeDir = rootDir + "/usr/local/zenivolta";
    demoMode = true;
    // The seed's state.json ends up in this directory.
    fs::create_directories(homeDir + "/etc");
  }
};

// The first PHP site of the sample; a test failure when there is none.
Site& phpSite(State& s) {
  // Returns a reference into s, so a change through it lands in the state passed in. It is good
  // until Sites grows or shrinks.
  for (auto& site : s.Sites)
    if (site.Mode == SiteMode::php) return site;
  // ADD_FAILURE marks the test as failed but does not stop it, so something must still be
  // returned. With no sites at all, at(0) throws instead of giving a bad reference.
  ADD_FAILURE() << "the sample has no PHP site";
  return s.Sites.at(0);
}

template <class Rec, class Pred>
bool anyOf(const std::vector<Rec>& v, Pred p) {
  // An empty vector gives false, so a site that names a certificate is not covered when the list
  // is empty.
  return std::any_of(v.begin(), v.end(), p);
}

// The site as its form would have come from the console, for the form's own checks.
SiteIn formOf(const Site& s) {
  // Turns a stored site back into raw form input: enums become text again and the aliases become
  // one string separated by spaces. A field that is not copied here keeps its SiteIn default, so a
  // bad value in it would not be noticed through the form.
  SiteIn in;
  in.Domain = s.Domain;
  in.Aliases = join(s.Aliases, " ");
  in.User = s.User;
  in.Root = s.Root;
  in.Mode = std::string(enumString(s.Mode));
  in.Backend = std::string(enumString(s.Backend));
  in.PHP = s.PHP;
  in.Index = s.Index;
  in.RedirectHTTPS = s.RedirectHTTPS;
  in.WWWRedirect = std::string(enumString(s.WWWRedirect));
  in.Gzip = s.Gzip;
  in.StaticExpires = s.StaticExpires;
  in.MaxBody = s.MaxBody;
  in.ProxyTo = s.ProxyTo;
  in.TryIndex = s.TryIndex;
  in.SSL = s.SSL;
  in.AutoSSL = s.AutoSSL;
  return in;
}

// Every rule a seeded state breaks, one line each; empty when it holds.
std::vector<std::string> brokenRules(const State& st) {
  // Findings are collected rather than stopping at the first, so one run shows all that is wrong
  // with a sample. A record is left early just where its later checks need a value that could not
  // be had.
  std::vector<std::string> bad;
  auto fail = [&](const std::string& what, const std::string& why) {
    bad.push_back(what + ": " + why);
  };
  const auto installed = phpInstalled();
  // The lookups return pointers into st, or null when nothing has that name. Callers test for null
  // before using the result.
  auto userNamed = [&](const std::string& name) -> const SiteUser* {
    for (const auto& u : st.Users)
      if (u.Name == name) return &u;
    return nullptr;
  };
  auto siteNamed = [&](const std::string& domain) -> const Site* {
    for (const auto& s : st.Sites)
      if (s.Domain == domain) return &s;
    return nullptr;
  };

  std::set<std::string> userNames;
  for (const auto& u : st.Users) {
    const std::string what = "user " + u.Name;
    if (!validUserName(u.Name)) fail(what, "name outside the rules");
    // insert().second is false when the name was in the set already; the other duplicate checks
    // below work the same way.
    if (!userNames.insert(u.Name).second) fail(what, "twice");
    if (u.Home != "/var/www/" + u.Name) fail(what, "home " + u.Home);
  }

  std::set<std::string> hostNames;  // domains and aliases: one site each
  for (const auto& s : st.Sites) {
    const std::string what = "site " + s.Domain;
    std::vector<std::string> aliases;
    // The form's own code parses the site again. A seeded value must come out as it went in, since
    // a difference means the console would have stored something else.
    auto form = normalizeForm(formOf(s), aliases);
    if (!form) {
      fail(what, form.error().text);
      // Without a parsed form there is nothing to compare, so the site gets this one finding, and
      // its names are not entered in hostNames.
      continue;
    }
    if (form->Domain != s.Domain) fail(what, "domain not in its ASCII form");
    if (aliases != s.Aliases) fail(what, "aliases not as the form makes them");
    if (form->MaxBody != s.MaxBody) fail(what, "upload limit outside the range");
    if (form->StaticExpires != s.StaticExpires) fail(what, "expiry not normalised");
    // An empty Index is let pass, whatever the form turns it into.
    if (!s.Index.empty() && form->Index != s.Index) fail(what, "index not normalised");
    // Domain and aliases go into one set, so an alias that equals another site's domain is caught
    // as well as two equal aliases.
    for (const auto& name : [&] {
           auto all = s.Aliases;
           all.push_back(s.Domain);
           return all;
         }())
      if (!hostNames.insert(name).second) fail(what, name + " belongs to two sites");
    const SiteUser* owner = userNamed(s.User);
    if (!owner) fail(what, "owner " + s.User + " is not a site user");
    // safeUnder's second value tells whether the root lies inside the home. A missing owner is
    // reported above and has no home to compare with.
    if (owner && !safeUnder(owner->Home, s.Root).second)
      fail(what, "root " + s.Root + " outside the owner's home");
    if (s.Mode == SiteMode::php &&
        std::find(installed.begin(), installed.end(), s.PHP) == installed.end())
      fail(what, "PHP " + s.PHP + " is not installed");
    if (s.Mode != SiteMode::php && s.Backend != WebBackend::none)
      fail(what, "a back end without PHP");
    if (!s.SSL.empty()) {
      // One certificate must match by name and also list the domain. The comparison is exact, so a
      // wildcard entry would not count as covering the site.
      bool covered = anyOf(st.Certs, [&](const Cert& c) {
        return c.Name == s.SSL &&
               std::find(c.Domains.begin(), c.Domains.end(), s.Domain) != c.Domains.end();
      });
      if (!covered) fail(what, "certificate " + s.SSL + " missing or not for the site");
    }
    if (s.Created.isZero()) fail(what, "no creation time");
  }

  for (const auto& c : st.Certs) {
    const std::string what = "certificate " + c.Name;
    if (c.Domains.empty()) fail(what, "no domains");
    // A failed conversion and one that changes the name both count: the stored domain must already
    // be in its ASCII form.
    for (const auto& d : c.Domains)
      if (auto a = toASCII(d); !a || *a != d) fail(what, "domain " + d);
    // Compared with the time of the run, so the sample's expiry has to lie ahead whenever the test
    // is run.
    if (c.Expires <= Time::now()) fail(what, "already expired");
    if (c.Crt.empty()) fail(what, "no certificate file");
  }

  for (const auto& db : st.DBs) {
    const std::string what = "database " + db.Name;
    if (auto ok = checkDBName(db.Name); !ok) fail(what, ok.error().text);
    if (auto ok = checkDBUser(db.User); !ok) fail(what, ok.error().text);
    const Site* site = siteNamed(db.Site);
    if (!site) fail(what, "site " + db.Site + " does not exist");
    // The database's owner must be the same site user who owns its site, not just some existing
    // user.
    if (site && db.Owner != site->User) fail(what, "owner is not the site's owner");
    // An empty Server means the local database server, which has no entry in DBServers.
    if (!db.Server.empty() &&
        !anyOf(st.DBServers, [&](const DBServer& x) { return x.Name == db.Server; }))
      fail(what, "server " + db.Server + " does not exist");
  }

  for (const auto& f : st.FTP) {
    const std::string what = "FTP account " + f.Name;
    if (!validFTPName(f.Name)) fail(what, "name outside the rules");
    const SiteUser* owner = userNamed(f.Owner);
    if (!owner) {
      fail(what, "owner " + f.Owner + " is not a site user");
      // The home is resolved against the owner's, so nothing more can be checked without an owner.
      continue;
    }
    auto home = resolveFTPHome(owner->Home, f.Home);
    if (!home) fail(what, home.error().text);
    // Resolving must leave the stored home unchanged, as with the site form.
    if (home && *home != f.Home) fail(what, "home not as the form makes it");
  }

  std::set<std::string> cronIDs;
  for (const auto& c : st.Cron) {
    const std::string what = "cron job " + c.ID;
    if (!cronIDs.insert(c.ID).second) fail(what, "id twice");
    if (!validSchedule(c.Schedule)) fail(what, "schedule " + c.Schedule);
    if (auto cmd = checkCommand(c.Command); !cmd) fail(what, cmd.error().text);
    // root may run jobs though it is not among the site users.
    if (c.User != "root" && !userNamed(c.User)) fail(what, "user " + c.User + " unknown");
  }

  std::set<std::string> backupIDs;
  for (const auto& b : st.Backups) {
    const std::string what = "backup " + b.ID;
    if (!plausibleBackupID(b.ID)) fail(what, "id outside the rules");
    if (!backupIDs.insert(b.ID).second) fail(what, "id twice");
    if (!siteNamed(b.Site)) fail(what, "site " + b.Site + " does not exist");
    if (b.Size <= 0) fail(what, "no size");
    // A creation time equal to now passes; a later one does not.
    if (b.Created > Time::now()) fail(what, "made in the future");
  }

  std::set<std::string> noticeIDs;
  for (const auto& n : st.Notices) {
    if (!noticeIDs.insert(n.ID).second) fail("notice " + n.ID, "id twice");
    if (n.Text.empty()) fail("notice " + n.ID, "no text");
  }
  return bad;
}

}  // namespace

TEST_F(DemoSeed, EverySeededRecordKeepsTheRulesAndWhatItNamesExists) {
  demoSeed();
  // Something of every kind the console lists, so no page of the demo is empty.
  EXPECT_FALSE(state.Users.empty());
  EXPECT_FALSE(state.Sites.empty());
  EXPECT_FALSE(state.Certs.empty());
  EXPECT_FALSE(state.DBs.empty());
  EXPECT_FALSE(state.FTP.empty());
  EXPECT_FALSE(state.Cron.empty());
  EXPECT_FALSE(state.Backups.empty());
  // An unread notice is required, not just any notice.
  EXPECT_TRUE(anyOf(state.Notices, [](const Notice& n) { return !n.Read; }));
  for (const auto& why : brokenRules(state)) ADD_FAILURE() << why;
}

// The rules above catch a broken record: each seed damaged in one place is named.
TEST_F(DemoSeed, TheRulesCatchABrokenSeed) {
  demoSeed();
  // The seed must be sound before it is damaged, so that a finding below comes from the damage and
  // not from the sample.
  ASSERT_TRUE(brokenRules(state).empty());
  struct Case {
    const char* name;
    std::function<void(State&)> damage;
    const char* named;  // a piece of the finding
  };
  // Each damage breaks one record, and the last column is text its finding must contain. For the
  // shared alias, site 1 gets the aliases of site 0. The name enters hostNames with site 0, the
  // second insert fails, and the finding ends in "belongs to two sites".
  const Case cases[] = {
      {"PHP version not installed", [](State& s) { phpSite(s).PHP = "5.6"; }, "PHP 5.6"},
      {"unknown PHP version", [](State& s) { phpSite(s).PHP = "9.9"; }, "9.9"},
      {"owner missing", [](State& s) { s.Sites[0].User = "ghost"; }, "owner ghost"},
      {"root outside the home", [](State& s) { s.Sites[0].Root = "/etc"; }, "root /etc"},
      {"database of no site", [](State& s) { s.DBs[0].Site = "gone.example"; }, "gone.example"},
      {"database name", [](State& s) { s.DBs[0].Name = "bad name;"; }, "database bad name;"},
      {"FTP home outside", [](State& s) { s.FTP[0].Home = "/root"; }, "FTP account"},
      {"cron schedule", [](State& s) { s.Cron[0].Schedule = "* *"; }, "schedule * *"},
      {"backup of no site", [](State& s) { s.Backups[0].Site = "gone.example"; }, "gone.example"},
      {"certificate missing", [](State& s) { s.Certs.clear(); }, "certificate"},
      {"alias twice", [](State& s) { s.Sites[1].Aliases = s.Sites[0].Aliases; }, "two sites"},
      {"expired certificate", [](State& s) { s.Certs[0].Expires = Time::now().addHours(-1); },
       "expired"},
  };
  // Each case works on a fresh copy, so damages do not add up and the global state stays as
  // seeded.
  const State good = state;
  for (const auto& c : cases) {
    State broken = good;
    // The damages index Sites[0], Sites[1] and the first entry of the other lists, so those must
    // exist before one is applied.
    ASSERT_FALSE(broken.Sites.size() < 2 || broken.DBs.empty() || broken.FTP.empty() ||
                 broken.Cron.empty() || broken.Backups.empty() || broken.Certs.empty());
    c.damage(broken);
    auto found = brokenRules(broken);
    // One matching finding is enough, because a damage can break other rules too. With owner
    // ghost, a database of that site no longer has its site's owner either.
    bool named = anyOf(found, [&](const std::string& f) { return f.find(c.named) != f.npos; });
    EXPECT_TRUE(named) << c.name << ": " << join(found, "; ");
  }
}

TEST_F(DemoSeed, FillsAnEmptyStateAndSavesIt) {
  // Set before seeding, because an empty state here means one without sites, not one without
  // settings.
  state.Settings.Email = "kept@example.net";
  demoSeed();
  EXPECT_EQ(state.Settings.Email, "kept@example.net");  // other parts untouched
  // The state was saved: a fresh load sees the same records.
  auto back = loadStateText(slurp(homeDir + "/etc/state.json"));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->Sites.empty());
  // Settings gain their defaults on load; the records come back as they were.
  auto same = [](const auto& a, const auto& b) {
    return encodeFile(toJSON(a)) == encodeFile(toJSON(b));
  };
  EXPECT_TRUE(same(back->Users, state.Users));
  EXPECT_TRUE(same(back->Sites, state.Sites));
  EXPECT_TRUE(same(back->Certs, state.Certs));
  EXPECT_TRUE(same(back->DBs, state.DBs));
  EXPECT_TRUE(same(back->FTP, state.FTP));
  EXPECT_TRUE(same(back->Cron, state.Cron));
  EXPECT_TRUE(same(back->Backups, state.Backups));
  EXPECT_TRUE(same(back->Notices, state.Notices));
}

TEST_F(DemoSeed, WritesTheSampleFilesUnderTheScratchRoot) {
  demoSeed();
  ASSERT_FALSE(state.Sites.empty());
  for (const auto& site : state.Sites) {
    const std::string& root = site.Root;
    // A site's Root is the path as on a real server; the scratch root is put in front to find the
    // file.
    std::string real = rootDir + root;
    EXPECT_EQ(slurp(real + "/index.php"), "<?php\necho 'Привет';\n") << root;
    EXPECT_EQ(modeOf(real + "/index.php"), 0644u) << root;
    EXPECT_EQ(modeOf(real + "/assets"), 0755u) << root;
  }
  std::string log = slurp(rootDir + "/var/log/zenivolta/sites/example/example.com.access.log");
  // Groups: 1 address, 2 to 4 time of day, 5 path, 6 protocol, 7 size, 8 user agent. The raw
  // string needs the delimiter re because the pattern itself contains a parenthesis followed by a
  // quote, which would end a plain one.
  std::regex line(
      R"re(^(\S+) - - \[05/Oct/2026:(\d\d):(\d\d):(\d\d) \+0300\] "GET (\S+) (HTTP/\S+)" 200 (\d+) "-" "([^"]+)"$)re");
  std::istringstream in(log);
  std::string l;
  std::vector<std::string> lines;
  while (std::getline(in, l)) lines.push_back(l);
  ASSERT_EQ(lines.size(), 2u);
  // getline gives two lines with or without a final line break, so the break is checked
  // separately.
  ASSERT_EQ(log.back(), '\n');
  std::smatch a, b;
  ASSERT_TRUE(std::regex_match(lines[0], a, line)) << lines[0];
  ASSERT_TRUE(std::regex_match(lines[1], b, line)) << lines[1];
  EXPECT_EQ(a[1], "203.0.113.5");
  EXPECT_EQ(a[5], "/");
  EXPECT_EQ(a[6], "HTTP/2.0");
  EXPECT_EQ(a[7], "5120");
  EXPECT_EQ(a[8], "Mozilla/5.0");
  EXPECT_EQ(b[1], "203.0.113.9");
  EXPECT_EQ(b[5], "/contacts/");
  EXPECT_EQ(b[6], "HTTP/1.1");
  EXPECT_EQ(b[7], "2210");
  EXPECT_EQ(b[8], "curl/8");
  // Seconds since midnight. The pattern fixes the date of both lines, so the time of day is enough
  // to compare them.
  auto secs = [](const std::smatch& x) {
    return std::stoi(x[2]) * 3600 + std::stoi(x[3]) * 60 + std::stoi(x[4]);
  };
  EXPECT_EQ(secs(b) - secs(a), 3);
}

TEST_F(DemoSeed, LeavesAStateWithSitesAlone) {
  demoSeed();
  // The demo user deletes two sites and a notice; a restart must not bring them back.
  state.Sites.resize(1);
  state.Notices.clear();
  // The shortened state is saved as well, so memory and disk agree before the second seeding.
  ASSERT_TRUE(saveChecked());
  demoSeed();
  EXPECT_EQ(state.Sites.size(), 1u);
  EXPECT_TRUE(state.Notices.empty());

  // One site of the user's own is enough to stop the seed, even though users and databases are
  // still empty and could have been filled.
  state = State{};
  Site own;
  own.Domain = "own.example.net";
  state.Sites.push_back(own);
  demoSeed();
  ASSERT_EQ(state.Sites.size(), 1u);
  EXPECT_TRUE(state.Users.empty());
  EXPECT_TRUE(state.DBs.empty());
}
