/*
 * Checks which PHP versions count as installed, which one is the default, and which commands set
 * up the repositories and install a version on Debian, Ubuntu and RHEL-like systems. The package
 * lists are compared directly, with only the global osInfo set. The other tests work in a scratch
 * root: files placed there decide what is already present, the answer function decides how each
 * command ends, and the code under test then leaves its commands in order in lines() and recorded.
 * Expectations index into that record, so an added or reordered command shows up as a changed
 * position. forget() empties it between two phases of one test.
 */
#include <gtest/gtest.h>

#include "core/os.h"
#include "core/phpnames.h"
#include "php/runtime.h"
#include "unit/php_fixture.h"

namespace zv {
namespace {

using testing::PHPFixture;
using Strings = std::vector<std::string>;

// The wanted list is compared in order, so a reordered package counts as a difference too.
struct PackagesCase {
  std::string family, version;
  Strings want;
};

// Debian names keep the dot of the version and RHEL names drop it: 8.3 gives php8.3-fpm and
// php83-php-fpm. From 8.5 on only the Debian list loses opcache; the RHEL list keeps it.
TEST(PHPPackages, BothFamilies) {
  const PackagesCase cases[] = {
      {"debian",
       "8.3",
       {"php8.3-fpm", "php8.3-cli", "php8.3-mysql", "php8.3-gd", "php8.3-curl", "php8.3-mbstring",
        "php8.3-xml", "php8.3-zip", "php8.3-intl", "php8.3-bcmath", "php8.3-opcache",
        "php8.3-sqlite3", "php8.3-imagick", "php8.3-soap"}},
      // opcache is part of PHP itself from 8.5 on
      {"debian",
       "8.5",
       {"php8.5-fpm", "php8.5-cli", "php8.5-mysql", "php8.5-gd", "php8.5-curl", "php8.5-mbstring",
        "php8.5-xml", "php8.5-zip", "php8.5-intl", "php8.5-bcmath", "php8.5-sqlite3",
        "php8.5-imagick", "php8.5-soap"}},
      // versions compare as numbers: 8.10 comes after 8.5
      {"debian",
       "8.10",
       {"php8.10-fpm", "php8.10-cli", "php8.10-mysql", "php8.10-gd", "php8.10-curl",
        "php8.10-mbstring", "php8.10-xml", "php8.10-zip", "php8.10-intl", "php8.10-bcmath",
        "php8.10-sqlite3", "php8.10-imagick", "php8.10-soap"}},
      {"debian",
       "5.6",
       {"php5.6-fpm", "php5.6-cli", "php5.6-mysql", "php5.6-gd", "php5.6-curl", "php5.6-mbstring",
        "php5.6-xml", "php5.6-zip", "php5.6-intl", "php5.6-bcmath", "php5.6-opcache",
        "php5.6-sqlite3", "php5.6-imagick", "php5.6-soap"}},
      // curl and sqlite3 share one pdo package, kept once at the place of curl
      {"rhel",
       "8.3",
       {"php83-php-fpm", "php83-php-cli", "php83-php-mysqlnd", "php83-php-gd", "php83-php-pdo",
        "php83-php-mbstring", "php83-php-xml", "php83-php-pecl-zip", "php83-php-intl",
        "php83-php-bcmath", "php83-php-opcache", "php83-php-pecl-imagick-im7", "php83-php-soap"}},
      {"rhel",
       "8.5",
       {"php85-php-fpm", "php85-php-cli", "php85-php-mysqlnd", "php85-php-gd", "php85-php-pdo",
        "php85-php-mbstring", "php85-php-xml", "php85-php-pecl-zip", "php85-php-intl",
        "php85-php-bcmath", "php85-php-opcache", "php85-php-pecl-imagick-im7", "php85-php-soap"}},
  };
  for (const auto& c : cases) {
    // osInfo is global, so each case starts from a blank one and nothing is carried over from the
    // case before.
    osInfo = OSInfo{};
    osInfo.Family = *enumFrom<OSFamily>(c.family);
    EXPECT_EQ(phpPackages(c.version), c.want) << c.family << " " << c.version;
  }
  // A plain TEST has no fixture to put the global back, so it is done by hand.
  osInfo = OSInfo{};
}

class PHPRuntime : public PHPFixture {};

TEST_F(PHPRuntime, InstalledVersionsNeedPoolDirAndFPMProgram) {
  // An empty root gives an empty list and an empty default, not an error.
  EXPECT_EQ(phpInstalled(), Strings{});
  EXPECT_EQ(defaultPHP(), "");
  fakeInstalled("/etc/php/8.1/fpm/pool.d", "/usr/sbin/php-fpm8.1");
  fakeInstalled("/etc/php/7.4/fpm/pool.d", "/usr/sbin/php-fpm7.4");
  // a pool directory left behind by a removed version does not count
  std::filesystem::create_directories(rootDir + "/etc/php/8.4/fpm/pool.d");
  // Sorted from oldest to newest, although 8.1 was created first.
  EXPECT_EQ(phpInstalled(), (Strings{"7.4", "8.1"}));

  demoMode = true;
  // Demo mode answers with a fixed pair and does not look at the disk, where 7.4 and 8.1 are
  // present.
  EXPECT_EQ(phpInstalled(), (Strings{"8.2", "8.3"}));
  demoMode = false;
}

TEST_F(PHPRuntime, DefaultFallsBackToNewestInstalled) {
  fakeInstalled("/etc/php/8.1/fpm/pool.d", "/usr/sbin/php-fpm8.1");
  fakeInstalled("/etc/php/8.2/fpm/pool.d", "/usr/sbin/php-fpm8.2");
  // A setting counts only if that version is installed. Unset, 8.3 (not installed) and plain junk
  // all fall back to 8.2, the newest one present.
  const std::pair<std::string, std::string> cases[] = {
      {"", "8.2"}, {"8.1", "8.1"}, {"8.2", "8.2"}, {"8.3", "8.2"}, {"junk", "8.2"}};
  for (const auto& [setting, want] : cases) {
    {
      std::scoped_lock lk(stateMu);
      state.Settings.DefaultPHP = setting;
    }
    EXPECT_EQ(defaultPHP(), want) << "setting " << setting;
  }
}

TEST_F(PHPRuntime, InstallOnDebian) {
  {
    std::scoped_lock lk(stateMu);
    // Addresses unlike the usual ones show that the values really come from the settings.
    state.Settings.Repos.Sury = "https://mirror.example/sury/php/";
    state.Settings.Repos.SuryKey = "https://mirror.example/sury/php/apt.gpg";
  }
  ASSERT_TRUE(phpInstall("8.3"));
  auto got = lines();
  // No source list exists yet, so the full path runs: tools, key and source script, package index
  // update, PHP packages, service.
  ASSERT_EQ(got.size(), 5u) << ::testing::PrintToString(got);
  // Every package-manager run goes through the package layer: its lock wait and time limit.
  EXPECT_EQ(got[0],
            "apt-get -o DPkg::Lock::Timeout=300 install -y --no-install-recommends curl "
            "ca-certificates gnupg lsb-release");
  EXPECT_EQ(recorded[0].limit, std::chrono::minutes(30));
  EXPECT_TRUE(got[1].starts_with("bash -c curl -fsSL ")) << got[1];
  EXPECT_NE(got[1].find("/usr/share/keyrings/php-sury.gpg"), std::string::npos);
  EXPECT_NE(got[1].find("deb [signed-by=/usr/share/keyrings/php-sury.gpg] "), std::string::npos);
  // The script must leave apt-get alone: the index update is a command of its own, so that it gets
  // the lock wait and the time limit.
  EXPECT_EQ(got[1].find("apt-get"), std::string::npos);
  // the repository addresses come from the settings, through the environment only
  EXPECT_EQ(got[1].find("mirror.example"), std::string::npos);
  // The shell expands variables without parsing their contents as script text, so an address
  // cannot change the command. Both names and their order are fixed here.
  EXPECT_EQ(recorded[1].env, (Strings{"ZV_SURY_KEY=https://mirror.example/sury/php/apt.gpg",
                                      "ZV_SURY=https://mirror.example/sury/php/"}));
  EXPECT_EQ(got[2], "apt-get -o DPkg::Lock::Timeout=300 update");
  EXPECT_EQ(recorded[2].limit, std::chrono::minutes(30));
  EXPECT_EQ(got[3],
            "apt-get -o DPkg::Lock::Timeout=300 install -y --no-install-recommends php8.3-fpm "
            "php8.3-cli php8.3-mysql "
            "php8.3-gd php8.3-curl php8.3-mbstring php8.3-xml php8.3-zip php8.3-intl php8.3-bcmath "
            "php8.3-opcache php8.3-sqlite3 php8.3-imagick php8.3-soap");
  EXPECT_EQ(got[4], "systemctl enable --now php8.3-fpm");
  // Both runtime directories must exist after an installation; they are created directly, as no
  // recorded command makes them.
  EXPECT_TRUE(std::filesystem::is_directory(rootDir + "/run/zenivolta-php"));
  EXPECT_TRUE(std::filesystem::is_directory(rootDir + "/run/php"));
}

TEST_F(PHPRuntime, InstallOnRHEL) {
  osInfo.Family = OSFamily::rhel;
  osInfo.ID = "rocky";
  // Only the major part, 9, goes into the address of Remi's release package.
  osInfo.Version = "9.4";
  osInfo.WebUser = "nginx";
  ASSERT_TRUE(phpInstall("8.3"));
  auto got = lines();
  // Unlike on Debian there is no step for tools or an index update: two release packages, the PHP
  // packages, then the service.
  ASSERT_EQ(got.size(), 4u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0], "dnf install -y epel-release");
  EXPECT_EQ(got[1], "dnf install -y https://rpms.remirepo.net/enterprise/remi-release-9.rpm");
  EXPECT_EQ(recorded[1].limit, std::chrono::minutes(30));
  EXPECT_EQ(got[2],
            "dnf install -y php83-php-fpm php83-php-cli php83-php-mysqlnd php83-php-gd "
            "php83-php-pdo php83-php-mbstring php83-php-xml php83-php-pecl-zip php83-php-intl "
            "php83-php-bcmath php83-php-opcache php83-php-pecl-imagick-im7 php83-php-soap");
  EXPECT_EQ(got[3], "systemctl enable --now php83-php-fpm");

  // Without EPEL in the distribution's repositories, its release package comes from its
  // address; Remi's package decides the outcome either way.
  forget();
  answer = [](const Cmd& c) {
    // The last argument tells the two EPEL attempts apart: the package name fails, while the full
    // address used next succeeds.
    return c.args.back() == "epel-release" ? failed("dnf", "No match for argument") : RunResult{};
  };
  {
    // phpRepoSetup() wants the package lock already taken by its caller, and the block gives it
    // back before the checks.
    PkgLock lock;
    ASSERT_TRUE(phpRepoSetup(lock));
  }
  EXPECT_EQ(lines(),
            (Strings{"dnf install -y epel-release",
                     "dnf install -y "
                     "https://dl.fedoraproject.org/pub/epel/epel-release-latest-9.noarch.rpm",
                     "dnf install -y https://rpms.remirepo.net/enterprise/remi-release-9.rpm"}));
}

TEST_F(PHPRuntime, RepositoriesAlreadyPresentAreLeftAlone) {
  writeFixture("/etc/apt/sources.list.d/php-sury.list", "deb x y main\n");
  PkgLock lock;
  // One existing file per family is enough to skip the set-up: the Sury list on Debian, remi.repo
  // on RHEL. Neither run leaves a command behind.
  ASSERT_TRUE(phpRepoSetup(lock));
  osInfo.Family = OSFamily::rhel;
  writeFixture("/etc/yum.repos.d/remi.repo", "[remi]\n");
  ASSERT_TRUE(phpRepoSetup(lock));
  EXPECT_EQ(lines(), Strings{});
}

TEST_F(PHPRuntime, UbuntuUsesThePPAUnlessListed) {
  osInfo.ID = "ubuntu";
  answer = [](const Cmd& c) {
    RunResult r;
    // Picks out the script that lists the source files. For bash -c the script text is args[1],
    // and the size check keeps shorter commands from being read past their end.
    if (c.args.size() > 1 && c.args[1].starts_with("ls "))
      r.out = "ondrej-ubuntu-php-noble.sources";
    return r;
  };
  PkgLock lock;
  ASSERT_TRUE(phpRepoSetup(lock));
  // One listing that names the PPA ends the set-up; nothing is installed or added.
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(recorded[0].env[0], "ZV_PPA_OWNER=ondrej");

  forget();
  answer = [](const Cmd& c) {  // grep finds nothing
    RunResult r;
    // A failed listing means the PPA is not there yet, not that the set-up has failed.
    if (c.args.size() > 1 && c.args[1].starts_with("ls ")) r = failed("bash", "");
    return r;
  };
  ASSERT_TRUE(phpRepoSetup(lock));
  auto got = lines();
  // Index 0 is the listing again. Then come the package that brings add-apt-repository, the PPA
  // itself and the index update.
  ASSERT_EQ(got.size(), 4u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[1],
            "apt-get -o DPkg::Lock::Timeout=300 install -y --no-install-recommends "
            "software-properties-common");
  EXPECT_EQ(got[2], "bash -c LC_ALL=C.UTF-8 add-apt-repository -y \"$ZV_PPA\"");
  EXPECT_EQ(recorded[2].env[1], "ZV_PPA=ppa:ondrej/php");
  EXPECT_EQ(got[3], "apt-get -o DPkg::Lock::Timeout=300 update");
}

TEST_F(PHPRuntime, AlreadyInstalledVersionRunsNothing) {
  fakeInstalled("/etc/php/8.3/fpm/pool.d", "/usr/sbin/php-fpm8.3");
  ASSERT_TRUE(phpInstall("8.3"));
  // Not even the repository set-up or the service command runs for a version already present.
  EXPECT_EQ(lines(), Strings{});
}

TEST_F(PHPRuntime, FailedInstallRetriesServiceAndCLIThenEachPackage) {
  // Skips the repository set-up, so the first apt-get call counted below is the one with the whole
  // package list.
  writeFixture("/etc/apt/sources.list.d/php-sury.list", "deb x y main\n");
  int installs = 0;
  answer = [&](const Cmd& c) {
    if (c.program != "apt-get") return RunResult{};
    ++installs;
    // the whole list and one optional package are unavailable
    if (installs == 1 || c.args.back() == "php8.2-imagick") return failed("apt-get", "E: no");
    return RunResult{};
  };
  ASSERT_TRUE(phpInstall("8.2"));
  auto got = lines();
  // One run for the whole list, one for the service and CLI packages, twelve for the other
  // packages of the list of fourteen, and one to enable the service: 15 commands, at indexes 0 to
  // 14.
  ASSERT_EQ(got.size(), 1 + 1 + 12 + 1u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[1],
            "apt-get -o DPkg::Lock::Timeout=300 install -y --no-install-recommends php8.2-fpm "
            "php8.2-cli");
  EXPECT_EQ(got[2],
            "apt-get -o DPkg::Lock::Timeout=300 install -y --no-install-recommends php8.2-mysql");
  // php8.2-imagick fails just before this, at index 12, yet soap is still tried and the
  // installation succeeds: an optional package may be missing.
  EXPECT_EQ(got[13],
            "apt-get -o DPkg::Lock::Timeout=300 install -y --no-install-recommends php8.2-soap");
  EXPECT_EQ(got.back(), "systemctl enable --now php8.2-fpm");
}

TEST_F(PHPRuntime, FailedCorePackagesStopTheInstall) {
  writeFixture("/etc/apt/sources.list.d/php-sury.list", "deb x y main\n");
  answer = [](const Cmd& c) {
    return c.program == "apt-get" ? failed("apt-get", "E: Unable to locate package") : RunResult{};
  };
  auto s = phpInstall("8.2");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text.starts_with("apt-get: exit status 100")) << s.error().text;
  auto got = lines();
  // The whole list, then the service and CLI packages alone. Without those two there is no point
  // in trying the optional packages or enabling the service, so the error is returned here.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1],
            "apt-get -o DPkg::Lock::Timeout=300 install -y --no-install-recommends php8.2-fpm "
            "php8.2-cli");
}

TEST_F(PHPRuntime, FailedRepositorySetupStopsTheInstall) {
  answer = [](const Cmd& c) {
    // apt-get still succeeds, so the stop is caused by the repository script alone.
    return c.program == "bash" ? failed("bash", "curl: (6)") : RunResult{};
  };
  auto s = phpInstall("8.4");
  ASSERT_FALSE(s);
  // The tools the set-up needs, then the failed key script: nothing of PHP itself.
  auto got = lines();
  ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(got);
  EXPECT_TRUE(got[1].starts_with("bash -c curl ")) << got[1];
}

}  // namespace
}  // namespace zv
