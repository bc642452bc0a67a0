// The php.* actions over HTTP against the built panel in demo mode, as the console calls them.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <string>

#include "support/demo_panel.h"

namespace {

namespace json = boost::json;

// The tests act through demo, where data() gives the data of a successful answer and error() gives
// the error text, empty on success. They then use row() to see what the action changed.
class PHPAPI : public zvtest::DemoSuite<PHPAPI> {
 protected:
  // Asks for the list anew on each call, so a test sees the state after its latest action. An
  // unknown version is recorded as a failure and gives an empty object, on which the caller's at()
  // throws.
  json::object row(const std::string& version) {
    json::value rows = data("php.list", "{}");
    for (const auto& r : rows.as_array())
      if (r.as_object().at("version").as_string() == version) return r.as_object();
    ADD_FAILURE() << "no row " << version;
    return {};
  }
};

TEST_F(PHPAPI, ListShowsTheDemoVersions) {
  json::array rows = demo->data("php.list", "{}").as_array();
  ASSERT_EQ(rows.size(), 12u);
  EXPECT_EQ(rows.front().at("version"), "8.5");
  EXPECT_EQ(rows.back().at("version"), "5.6");
  int defaults = 0;
  for (const auto& r : rows) {
    const auto& o = r.as_object();
    bool installed = o.at("installed").as_bool();
    EXPECT_EQ(installed, o.at("version") == "8.2" || o.at("version") == "8.3") << o;
    // The active key is left out for versions that are not installed, so a reader must check for
    // it first.
    EXPECT_EQ(o.contains("active"), installed) << o;
    if (o.at("default").as_bool()) {
      ++defaults;
      EXPECT_TRUE(installed);
    }
  }
  EXPECT_EQ(defaults, 1);
  EXPECT_GE(row("8.3").at("sites").as_int64(), 1);  // the sample sites run PHP
}

TEST_F(PHPAPI, InstallRunsInTheBackground) {
  EXPECT_EQ(demo->error("php.install", R"({"version":"9.0"})"), "Неизвестная версия PHP");
  // The version must match as a whole; a known number with more text after it is refused.
  EXPECT_EQ(demo->error("php.install", R"({"version":"8.1; reboot"})"), "Неизвестная версия PHP");
  EXPECT_TRUE(demo->error("php.install", R"({"version":81})").starts_with("неверный запрос"));
  EXPECT_EQ(demo->data("php.install", R"({"version":"8.1"})"), "started");
  std::string job;
  // The job field reads running while the installation goes on and then holds its outcome, so the
  // test polls until it changes.
  EXPECT_TRUE(zvtest::eventually([&] {
    job = std::string(row("8.1").at("job").as_string());
    return job != "running";
  }));
  EXPECT_EQ(job, "");  // nothing runs in demo mode, so the installation succeeds
  EXPECT_FALSE(row("8.1").at("installed").as_bool());
}

TEST_F(PHPAPI, RemoveDefaultRestart) {
  // A version that a site uses cannot be removed. The site's name follows the prefix and is left
  // open.
  std::string inUse = demo->error("php.remove", R"({"version":"8.3"})");
  EXPECT_TRUE(inUse.starts_with("PHP 8.3 используется сайтом ")) << inUse;
  EXPECT_EQ(demo->error("php.remove", R"({"version":"4.4"})"), "Неизвестная версия PHP");
  // 7.4 is known but not installed, and removing it still succeeds, unlike 4.4, which is not known
  // at all.
  EXPECT_TRUE(demo->data("php.remove", R"({"version":"7.4"})").is_null());

  EXPECT_EQ(demo->error("php.default", R"({"version":"8.1"})"), "PHP 8.1 не установлен");
  EXPECT_TRUE(demo->data("php.default", R"({"version":"8.2"})").is_null());
  // Choosing a new default must also clear the old one, so both rows are checked.
  EXPECT_TRUE(row("8.2").at("default").as_bool());
  EXPECT_FALSE(row("8.3").at("default").as_bool());

  EXPECT_TRUE(demo->data("php.restart", R"({"version":"8.3"})").is_null());
  EXPECT_EQ(demo->error("php.restart", R"({"version":"8.3-fpm nginx"})"), "Неизвестная версия PHP");
}

TEST_F(PHPAPI, IniAndExtensions) {
  EXPECT_EQ(demo->error("php.ini", R"({"version":"5.6"})"), "PHP 5.6 не установлен");
  EXPECT_EQ(demo->error("php.ini.save", R"({"version":"5.6","values":{}})"),
            "PHP 5.6 не установлен");
  EXPECT_EQ(demo->error("php.ext", R"({"version":"5.6","ext":"redis"})"), "PHP 5.6 не установлен");

  json::object ini = demo->data("php.ini", R"({"version":"8.3"})").as_object();
  EXPECT_EQ(ini.at("keys").as_array().size(), 10u);
  EXPECT_EQ(ini.at("values").as_object().size(), 10u);
  EXPECT_EQ(ini.at("modules"), json::array());  // PHP is not asked in demo mode
  EXPECT_EQ(ini.at("ini"), "/etc/php/8.3/fpm/php.ini");
  EXPECT_EQ(ini.at("extras").as_array().size(), 14u);

  // The save succeeds as a whole while filtering its values: memory_limit is kept, display_errors
  // comes back empty because its line break would start another ini line, and zend_extension is
  // dropped.
  EXPECT_TRUE(
      demo->data(
              "php.ini.save",
              R"({"version":"8.3","values":{"memory_limit":"512M","display_errors":"On\nx=1","zend_extension":"/tmp/x.so"}})")
          .is_null());
  json::object values = demo->data("php.ini", R"({"version":"8.3"})").at("values").as_object();
  EXPECT_EQ(values.at("memory_limit"), "512M");
  EXPECT_EQ(values.at("display_errors"), "");
  EXPECT_FALSE(values.contains("zend_extension"));

  EXPECT_EQ(demo->error("php.ext", R"({"version":"8.3","ext":"evil"})"), "Неизвестный модуль");
  // An empty error means success, so the unknown field x is ignored.
  EXPECT_EQ(demo->error("php.ext", R"({"version":"8.3","ext":"redis","remove":true,"x":1})"), "");
  EXPECT_TRUE(demo->data("php.ext", R"({"version":"8.3","ext":"redis"})").is_null());
}

}  // namespace
