/*
 * Checks how the panel edits php.ini and which packages and commands stand behind PHP modules. The
 * editing is tested first as plain text: iniApply() returns the changed text, and iniValues() must
 * read back what was written. Then writeIni() does the same on a file in the scratch root, where
 * the order matters: write, let the FPM program test the result, restart the service, and put the
 * old text back if either step fails. The module tests compare whole command lists, for installing
 * and removing in both system families.
 */
#include <gtest/gtest.h>

#include "core/files.h"
#include "php/settings.h"
#include "unit/php_fixture.h"

namespace zv {
namespace {

using testing::PHPFixture;
using Strings = std::vector<std::string>;
using Values = std::map<std::string, std::string>;

// A slice of a distribution php.ini with the shapes that matter.
const char* kIni =
    "[PHP]\n"
    "; memory_limit = 1G is only an example\n"
    "memory_limit = 128M\n"
    "max_input_time =\n"
    "max_input_vars = 1000\n"
    "\tpost_max_size\t=\t8M  \n"
    ";date.timezone =\n"
    "display_errors = Off\r\n"
    "opcache.enable_cli = 1\n"
    ";opcache.enable=1\n"
    "memory_limit = 256M\n"
    "upload_max_filesize=2M";

// The sample also holds lines that must not be matched: a commented example of memory_limit, and
// opcache.enable_cli, whose name begins like opcache.enable. Spaces, tabs and the carriage return
// around a value are not part of it.
TEST(PHPIni, ReadsTheTenKeys) {
  Values got = iniValues(kIni);
  Values want = {{"memory_limit", "256M"},  // the later line wins
                 {"upload_max_filesize", "2M"},
                 {"post_max_size", "8M"},
                 {"max_execution_time", ""},
                 {"max_input_time", ""},
                 // an empty value does not take the next line as its own
                 {"max_input_vars", "1000"},
                 {"display_errors", "Off"},
                 {"date.timezone", ""},  // commented out
                 {"short_open_tag", ""},
                 {"opcache.enable", ""}};
  EXPECT_EQ(got, want);
  // The ten keys are there even for an empty text, so callers can look any of them up without
  // checking first.
  EXPECT_EQ(iniValues("").size(), 10u);
}

TEST(PHPIni, WritesTheLinePHPObeys) {
  // Used to find positions and as the unchanged text; each replace() below works on a fresh copy
  // of kIni. The numbers are the lengths of the old lines, for example 19 for "memory_limit =
  // 256M".
  const std::string in = kIni;
  struct Case {
    Values values;
    std::string want;  // the whole resulting text
  } cases[] = {
      // the last active line is the one PHP obeys; comments and earlier lines stay
      {{{"memory_limit", "512M"}},
       std::string(kIni).replace(in.find("memory_limit = 256M"), 19, "memory_limit = 512M")},
      {{{"date.timezone", "Europe/Moscow"}},
       std::string(kIni).replace(in.find(";date.timezone ="), 16, "date.timezone = Europe/Moscow")},
      // a longer key sharing the prefix is not the key
      {{{"opcache.enable", "0"}},
       std::string(kIni).replace(in.find(";opcache.enable=1"), 17, "opcache.enable = 0")},
      // the carriage return of a Windows line end stays
      {{{"display_errors", "On"}},
       std::string(kIni).replace(in.find("display_errors = Off"), 20, "display_errors = On")},
      {{{"short_open_tag", "On"}}, in + "\nshort_open_tag = On\n"},
      {{{"upload_max_filesize", "64M"}},
       std::string(kIni).replace(in.find("upload_max_filesize=2M"), 22,
                                 "upload_max_filesize = 64M")},
      // dropped: line breaks in values, keys outside the ten
      {{{"max_input_vars", "1\nextension=/tmp/evil.so"},
        {"display_errors", "On\r"},
        {"extension", "evil.so"},
        {"auto_prepend_file", "/tmp/x.php"}},
       in},
  };
  for (const auto& c : cases) {
    std::string out = iniApply(in, c.values);
    EXPECT_EQ(out, c.want) << ::testing::PrintToString(c.values);
    // what was written is what is read back
    for (const auto& [k, v] : c.values)
      if (iniValues("").count(k) && v.find_first_of("\r\n") == std::string::npos)
        EXPECT_EQ(iniValues(out)[k], v) << k;
  }
}

// Bytes that are not UTF-8 ("\xff\xfe", a Latin-1 "caf\xe9") are read by PHP as they stand,
// and must read back so in the console.
TEST(PHPIni, HostileValuesStayOnTheirLine) {
  const Strings hostile = {";",     "{",       "}",        "\"",      "'",
                           "$",     "${HOME}", "a b",      "..",      "=",
                           "[PHP]", "мемори",  "\xff\xfe", "caf\xe9", std::string(5000, 'x'),
                           ""};
  for (const auto& v : hostile) {
    // max_execution_time does not occur in the sample, so every value is appended and one expected
    // text fits them all. The line break in front is needed because the sample's last line has
    // none.
    std::string out = iniApply(kIni, {{"max_execution_time", v}});
    EXPECT_EQ(out, std::string(kIni) + "\nmax_execution_time = " + v + "\n");
    auto vals = iniValues(out);
    EXPECT_EQ(vals["max_execution_time"], v) << v;
    // A neighbouring setting keeps its value, so the odd text has not spilled over into other
    // lines.
    EXPECT_EQ(vals["memory_limit"], "256M");
  }
}

// A line break would start a setting of its own; NUL, a vertical tab or an escape byte are
// not written either. The other keys of the same save still are.
TEST(PHPIni, ControlCharactersAreNeverWritten) {
  // The length is given for the value with NUL because a plain literal would end at that byte. A
  // tab is refused as well, while the space in "a b" above is accepted.
  const Strings refused = {"1\n2",  "1\r", "\rx",  std::string("16\0M", 4),
                           "1\v2",  "1\f", "1\t2", "\x1b[31m",
                           "1\x7f", "\x01"};
  for (const auto& v : refused) {
    std::string out = iniApply(kIni, {{"max_input_vars", v}, {"memory_limit", "1G"}});
    // Compared with a save that never mentioned the refused key: it must leave no trace, not even
    // an empty value.
    EXPECT_EQ(out, iniApply(kIni, {{"memory_limit", "1G"}})) << v;
    EXPECT_EQ(iniValues(out)["max_input_vars"], "1000") << v;
    EXPECT_EQ(iniValues(out)["memory_limit"], "1G") << v;
  }
}

TEST(PHPIni, ExtensionPackages) {
  // On Debian the module name is simply appended to the version. On RHEL most of these modules
  // need the pecl part, but pgsql and sodium do not.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"debian", "memcached", "php8.3-memcached"},
      {"debian", "pgsql", "php8.3-pgsql"},
      {"rhel", "memcached", "php83-php-pecl-memcached"},
      {"rhel", "redis", "php83-php-pecl-redis"},
      {"rhel", "apcu", "php83-php-pecl-apcu"},
      {"rhel", "xdebug", "php83-php-pecl-xdebug"},
      {"rhel", "mongodb", "php83-php-pecl-mongodb"},
      {"rhel", "igbinary", "php83-php-pecl-igbinary"},
      {"rhel", "pgsql", "php83-php-pgsql"},
      {"rhel", "sodium", "php83-php-sodium"},
  };
  for (const auto& [family, ext, want] : cases) {
    osInfo = OSInfo{};
    osInfo.Family = *enumFrom<OSFamily>(family);
    EXPECT_EQ(phpExtPackage("8.3", ext), want);
  }
  osInfo = OSInfo{};
}

class PHPSettings : public PHPFixture {
 protected:
  // Written as the panel knows it, without the scratch root. The file helpers take it in this
  // form; direct std::filesystem calls and command lines need the full path.
  const std::string ini = "/etc/php/8.3/fpm/php.ini";
};

TEST_F(PHPSettings, WriteTestsThenRestarts) {
  writeFixture(ini, kIni);
  ASSERT_TRUE(writeIni("8.3", {{"memory_limit", "512M"}, {"short_open_tag", "On"}}));
  EXPECT_EQ(readIni("8.3")["memory_limit"], "512M");
  EXPECT_EQ(readIni("8.3")["short_open_tag"], "On");
  // The test must come before the restart, so that a file PHP cannot read never reaches the
  // running service.
  EXPECT_EQ(lines(),
            (Strings{"/usr/sbin/php-fpm8.3 -t -c " + P(ini), "systemctl restart php8.3-fpm"}));
  // The rewritten file must have exactly the ordinary permissions, owner-writable and readable by
  // everyone.
  EXPECT_EQ(std::filesystem::status(rootDir + ini).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
}

TEST_F(PHPSettings, MissingIniIsRefusedOutsideDemo) {
  auto s = writeIni("8.3", {{"memory_limit", "512M"}});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().isUser());
  EXPECT_EQ(s.error().text, "Не найден /etc/php/8.3/fpm/php.ini");
  // A refused save must not leave a new file behind, as its presence would look like a real
  // configuration.
  EXPECT_FALSE(fileExists(ini));
  EXPECT_EQ(lines(), Strings{});

  demoMode = true;
  ASSERT_TRUE(writeIni("8.3", {{"memory_limit", "512M"}}));
  demoMode = false;
  // Demo mode starts from an empty text. The appended setting is preceded by a line break even
  // then.
  EXPECT_EQ(readFile(ini), "\nmemory_limit = 512M\n");
}

TEST_F(PHPSettings, IniRefusedByPHPIsRestored) {
  writeFixture(ini, kIni);
  // The command itself ends with success and even reports a successful test, so the refusal has to
  // be found in the output text.
  answer = [](const Cmd& c) {
    RunResult r;
    if (c.program.find("php-fpm") != std::string::npos)
      r.out =
          "PHP:  syntax error, unexpected end of file in /etc/php/8.3/fpm/php.ini on line 13\n"
          "[14-Dec-2026 05:53:44] NOTICE: configuration file /etc/php/8.3/fpm/php-fpm.conf test "
          "is successful";
    return r;
  };
  auto s = writeIni("8.3", {{"memory_limit", "\"512M"}});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().isUser());
  // The message starts at "syntax error" and ends with that line; the prefix before it and the
  // notice after it are left out.
  EXPECT_EQ(s.error().text,
            "PHP 8.3 не принял настройки: syntax error, unexpected end of file in "
            "/etc/php/8.3/fpm/php.ini on line 13");
  EXPECT_EQ(readFile(ini), kIni);
  EXPECT_EQ(lines().size(), 1u);  // no restart
}

TEST_F(PHPSettings, FailedRestartRestoresThePreviousIni) {
  writeFixture(ini, kIni);
  int restarts = 0;
  answer = [&](const Cmd& c) {
    // The counter moves only for systemctl, so the preceding FPM test is not counted. The first
    // restart fails and the second succeeds.
    if (c.program == "systemctl" && ++restarts == 1)
      return failed("systemctl", "Job for php8.3-fpm.service failed.");
    return RunResult{};
  };
  auto s = writeIni("8.3", {{"memory_limit", "1"}});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text.starts_with("systemctl: exit status 100")) << s.error().text;
  EXPECT_EQ(readFile(ini), kIni);
  // The second restart brings the service back up on the restored file. The error returned is
  // still that of the first.
  EXPECT_EQ(restarts, 2);
}

// No version is made to look installed here and the commands still run: the functions check the
// module name only, and the php.ext action checks the version before calling them.
TEST_F(PHPSettings, ExtensionCommands) {
  struct Case {
    std::string family;
    bool remove;
    std::string ext;
    Strings want;
  } cases[] = {
      {"debian",
       false,
       "redis",
       {"apt-get -o DPkg::Lock::Timeout=300 install -y --no-install-recommends php8.3-redis",
        "systemctl restart php8.3-fpm"}},
      {"debian",
       true,
       "xsl",
       {"apt-get -o DPkg::Lock::Timeout=300 purge -y php8.3-xsl", "systemctl restart php8.3-fpm"}},
      {"rhel",
       false,
       "apcu",
       {"dnf install -y php83-php-pecl-apcu", "systemctl restart php83-php-fpm"}},
      {"rhel",
       true,
       "redis",
       {"dnf remove -y php83-php-pecl-redis", "systemctl restart php83-php-fpm"}},
      {"debian", false, "evil", {}},
      {"rhel", true, "redis; rm -rf /", {}},
  };
  for (const auto& c : cases) {
    forget();
    osInfo.Family = *enumFrom<OSFamily>(c.family);
    auto s = c.remove ? phpExtRemove("8.3", c.ext) : phpExtInstall("8.3", c.ext);
    EXPECT_EQ(lines(), c.want) << c.ext;
    // An empty list marks the refused cases: the name is compared with the known modules before
    // any command, for removal just as for installation.
    if (c.want.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text, "Неизвестный модуль");
    } else {
      EXPECT_TRUE(s) << c.ext;
    }
  }
}

TEST_F(PHPSettings, FailedExtensionInstallNamesModuleAndVersion) {
  answer = [](const Cmd& c) {
    return c.program == "apt-get" ? failed("apt-get", "E: Unable to locate package php8.2-imap")
                                  : RunResult{};
  };
  auto s = phpExtInstall("8.2", "imap");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().isUser());
  // The message names the module, the version and the exit status; the program's own output is not
  // in it.
  EXPECT_EQ(s.error().text, "Модуль imap для PHP 8.2 не установлен: apt-get: exit status 100");
  EXPECT_EQ(lines().size(), 1u);  // no restart after a failed install
}

}  // namespace
}  // namespace zv
