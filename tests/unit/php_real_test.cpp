// php.ini written by the panel, read back by the real PHP 8.2 from Debian's packages. The PHP
// programs run for real; service control is recorded and never reaches the host's services.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/files.h"
#include "php/settings.h"
#include "unit/php_fixture.h"

namespace zv {
namespace {

using testing::PHPFixture;

const char* kDebianIni = "/etc/php/8.2/fpm/php.ini";
const std::string kRealIni = "/etc/php/8.2/fpm/php.ini";

class PHPReal : public PHPFixture {
 protected:
  void SetUp() override {
    PHPFixture::SetUp();
    ASSERT_TRUE(std::filesystem::exists(kDebianIni) && std::filesystem::exists("/usr/bin/php8.2"))
        << "needs Debian's php8.2-fpm and php8.2-cli (scripts/deps/php.txt)";
    std::filesystem::create_directories(rootDir + "/etc/php/8.2/fpm");
    std::filesystem::copy_file(kDebianIni, rootDir + kRealIni);
    answer = [](const Cmd& c) {
      if (c.program.find("php") != std::string::npos) return execCommand(c);
      return RunResult{};
    };
  }

  // What the real PHP makes of the file.
  std::string iniGet(const std::string& key) {
    RunResult r =
        execCommand(Cmd{"/usr/bin/php8.2", {"-c", P(kRealIni), "-r", "echo ini_get('" + key + "');"}});
    EXPECT_TRUE(r.ok()) << r.out;
    return r.out;
  }
};

TEST_F(PHPReal, ValuesWrittenAreWhatPHPReads) {
  ASSERT_TRUE(
      writeIni("8.2", {{"memory_limit", "384M"},
                       {"upload_max_filesize", "64M"},
                       {"max_input_vars", "3000"},
                       {"date.timezone", "Europe/Moscow"},  // commented out in Debian's file
                       {"short_open_tag", "On"},
                       {"post_max_size", "5\nauto_prepend_file = /tmp/x.php"}}));
  EXPECT_EQ(iniGet("memory_limit"), "384M");
  EXPECT_EQ(iniGet("upload_max_filesize"), "64M");
  EXPECT_EQ(iniGet("max_input_vars"), "3000");
  EXPECT_EQ(iniGet("date.timezone"), "Europe/Moscow");
  EXPECT_EQ(iniGet("short_open_tag"), "1");
  // the value with a line break was dropped whole
  EXPECT_EQ(iniGet("post_max_size"), "8M");
  EXPECT_EQ(iniGet("auto_prepend_file"), "");
  // settings the panel does not touch keep Debian's values
  EXPECT_EQ(iniGet("error_reporting"), "22527");
  EXPECT_EQ(readIni("8.2")["memory_limit"], "384M");
  EXPECT_EQ(lines().back(), "systemctl restart php8.2-fpm");
}

TEST_F(PHPReal, ValuePHPCannotParseIsRefusedAndTheFileKept) {
  const std::string before = readFile(kRealIni);
  // An unbalanced quote would swallow every setting up to the next quote.
  for (std::string bad : {"\"512M", "1&", "${HOME"}) {
    forget();
    auto s = writeIni("8.2", {{"memory_limit", bad}});
    ASSERT_FALSE(s) << bad;
    EXPECT_TRUE(s.error().text.starts_with("PHP 8.2 не принял настройки: syntax error"))
        << s.error().text;
    EXPECT_EQ(readFile(kRealIni), before) << bad;
    for (const auto& l : lines()) EXPECT_FALSE(l.starts_with("systemctl")) << l;
  }
  EXPECT_EQ(iniGet("memory_limit"), "128M");
}

}  // namespace
}  // namespace zv
