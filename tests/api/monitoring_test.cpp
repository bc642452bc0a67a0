// The stats.*, logs.* and notices.* actions over HTTP against the built panel in demo mode.
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "support/demo_panel.h"

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

class Monitoring : public zvtest::DemoSuite<Monitoring> {};

const std::string kAccess = "/var/log/zenivolta/sites/example/example.com.access.log";

std::string monitoringToday() {
  std::time_t t = std::time(nullptr);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", std::localtime(&t));
  return buf;
}

}  // namespace

TEST_F(Monitoring, DashboardShowsFixedFiguresAndRealCounts) {
  json::value d = data("stats.dashboard");
  EXPECT_EQ(d.at("cpu").to_number<double>(), 12);
  EXPECT_EQ(d.at("cores").to_number<int64_t>(), 2);
  const json::array& load = d.at("load").as_array();
  ASSERT_EQ(load.size(), 3u);
  EXPECT_DOUBLE_EQ(load[0].to_number<double>(), 0.13);
  EXPECT_DOUBLE_EQ(load[1].to_number<double>(), 0.11);
  EXPECT_DOUBLE_EQ(load[2].to_number<double>(), 0.09);
  EXPECT_EQ(d.at("mem_total").to_number<uint64_t>(), 4294967296u);
  EXPECT_EQ(d.at("mem_used").to_number<uint64_t>(), 1073741824u);
  EXPECT_EQ(d.at("disk_total").to_number<uint64_t>(), 42949672960u);
  EXPECT_EQ(d.at("disk_used").to_number<uint64_t>(), 19327352832u);
  EXPECT_EQ(d.at("sites").to_number<int64_t>(), 3);
  EXPECT_EQ(d.at("enabled").to_number<int64_t>(), 3);
  EXPECT_EQ(d.at("suspended").to_number<int64_t>(), 0);
  EXPECT_EQ(d.at("ftp").to_number<int64_t>(), 1);
  EXPECT_EQ(d.at("dbs").to_number<int64_t>(), 2);
  EXPECT_EQ(d.at("warnings").to_number<int64_t>(), 1);
  EXPECT_TRUE(d.at("updated").is_string());
}

TEST_F(Monitoring, ResourcesAnswerTheSyntheticDayThinned) {
  // The synthetic day is made by the sampling task right after start.
  json::value r;
  EXPECT_TRUE(zvtest::eventually([&] {
    r = data("stats.resources", R"({"hours":24})");
    return r.at("points").as_array().size() > 0;
  }));
  const json::array& points = r.at("points").as_array();
  EXPECT_EQ(points.size(), 288u);  // 1439 or 1440 samples, every fifth
  for (const char* k : {"t", "cpu", "mem", "load", "disk", "rx", "tx"})
    EXPECT_TRUE(points.at(0).as_object().contains(k)) << k;
  EXPECT_EQ(points.at(0).at("disk").to_number<double>(), 37);
  // The "now" block shows the demo machine of the dashboard, not the one running the test.
  const json::object& now = r.at("now").as_object();
  json::value dash = data("stats.dashboard");
  for (const char* k : {"mem_total", "mem_used", "disk_total", "disk_used", "load"}) {
    ASSERT_TRUE(now.contains(k)) << k;
    EXPECT_EQ(now.at(k), dash.at(k)) << k;
  }
  EXPECT_EQ(now.at("mem_total").to_number<uint64_t>(), 4294967296u);
  EXPECT_EQ(now.at("disk_used").to_number<uint64_t>(), 19327352832u);

  struct Case {
    const char* body;
    size_t lo, hi;
  } cases[] = {{R"({"hours":0})", 288, 288},
               {R"({"hours":500})", 288, 288},
               {R"({})", 288, 288},
               {R"({"hours":1})", 59, 60},
               {R"({"hours":168})", 288, 288}};  // the synthetic history is one day
  for (const auto& c : cases) {
    size_t n = data("stats.resources", c.body).at("points").as_array().size();
    EXPECT_GE(n, c.lo) << c.body;
    EXPECT_LE(n, c.hi) << c.body;
  }
  EXPECT_NE(error("stats.resources", R"({"hours":"many"})"), "");
}

TEST_F(Monitoring, TrafficRowsEndWithToday) {
  json::value t = data("stats.traffic", R"({"days":7})");
  const json::array& days = t.at("days").as_array();
  ASSERT_EQ(days.size(), 7u);
  EXPECT_EQ(days.back().at("day").as_string(), monitoringToday());
  for (const auto& row : days) {
    const json::object& sites = row.at("sites").as_object();
    ASSERT_EQ(sites.size(), 2u);
    EXPECT_GE(sites.at("example.com").to_number<int64_t>(), 200000000);
    EXPECT_EQ(row.at("total").to_number<int64_t>(),
              sites.at("example.com").to_number<int64_t>() +
                  sites.at("shop.example.com").to_number<int64_t>());
  }
  const json::array& sums = t.at("sites").as_array();
  ASSERT_EQ(sums.size(), 2u);
  EXPECT_GE(sums[0].at("bytes").to_number<int64_t>(), sums[1].at("bytes").to_number<int64_t>());
  for (const char* body : {R"({"days":0})", R"({"days":401})", "{}"})
    EXPECT_EQ(data("stats.traffic", body).at("days").as_array().size(), 30u) << body;
}

TEST_F(Monitoring, DiskListsPartitionsUsersSitesAndSystemFolders) {
  json::value d = data("stats.disk");
  // One demo partition with the dashboard's disk figures, whatever the test machine mounts.
  const json::array& parts = d.at("parts").as_array();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0], json::parse(R"({"dev":"/dev/vda1","mount":"/","fs":"ext4",)"
                                  R"("total":42949672960,"used":19327352832})"));
  const json::array& items = d.at("items").as_array();
  ASSERT_EQ(items.size(), 2u + 3u + 3u);
  EXPECT_EQ(items[0].at("kind").as_string(), "user");
  EXPECT_EQ(items[0].at("name").as_string(), "example");
  EXPECT_EQ(items[0].at("path").as_string(), "/var/www/example");
  EXPECT_EQ(items[2].at("kind").as_string(), "site");
  EXPECT_EQ(items[2].at("name").as_string(), "example.com");
  // The demo site holds only its index.php; sizes are walked under the demo root.
  EXPECT_EQ(items[2].at("size").to_number<int64_t>(),
            int64_t(std::string("<?php\necho 'Привет';\n").size()));
  const char* sys[][2] = {{"Резервные копии", "/var/backups/zenivolta"},
                          {"Базы данных MariaDB", "/var/lib/mysql"},
                          {"Системные журналы", "/var/log"}};
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(items[5 + i].at("kind").as_string(), "sys");
    EXPECT_EQ(items[5 + i].at("name").as_string(), sys[i][0]);
    EXPECT_EQ(items[5 + i].at("path").as_string(), sys[i][1]);
  }
}

TEST_F(Monitoring, OperationsJournalFilters) {
  EXPECT_EQ(error("test.fail", R"({"name":"box-1"})"), "обычная ошибка");
  EXPECT_TRUE(data("php.default", R"({"version":"8.2"})").is_null());

  json::array all = data("logs.ops").as_array();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0].at("action").as_string(), "PHP по умолчанию");  // newest first
  EXPECT_EQ(all[1].at("action").as_string(), "Тест: ошибка");

  json::array errors = data("logs.ops", R"({"errors":true})").as_array();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].at("object").as_string(), "box-1");

  struct Case {
    const char* body;
    size_t n;
  } cases[] = {
      {R"({"q":"ТЕСТ"})", 1},               // action, without regard to case
      {R"({"q":"ОБЫЧНАЯ"})", 1},            // error text
      {R"({"q":"127.0.0.1"})", 2},          // IP
      {R"({"q":"admin"})", 0},              // the user name is not searched
      {R"({"q":"php","errors":true})", 0},  // both filters
      {R"({"q":"box","errors":true})", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(data("logs.ops", c.body).as_array().size(), c.n) << c.body;
}

TEST_F(Monitoring, VisitsJournalHasTheLogin) {
  json::array v = data("logs.visits").as_array();
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(v[0].at("user").as_string(), "admin");
  EXPECT_TRUE(v[0].at("ok").as_bool());
}

TEST_F(Monitoring, SiteLogsAreListedAndOnlyThoseAreRead) {
  json::array files = data("logs.www.files").as_array();
  ASSERT_EQ(files.size(), 9u);  // three sites with known owners, three kinds each
  EXPECT_EQ(files[0].at("site").as_string(), "example.com");
  EXPECT_EQ(files[0].at("kind").as_string(), "access");
  EXPECT_EQ(files[0].at("path").as_string(), kAccess);
  EXPECT_GT(files[0].at("size").to_number<int64_t>(), 0);
  EXPECT_EQ(files[1].at("kind").as_string(), "error");
  EXPECT_EQ(files[1].at("size").to_number<int64_t>(), 0);
  EXPECT_EQ(files[1].at("mtime").as_string(), "0001-01-01T00:00:00Z");

  json::array lines = data("logs.www.read", R"({"path":")" + kAccess + R"("})").as_array();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].as_string().find("/contacts/"), json::string::npos);  // newest first
  EXPECT_EQ(data("logs.www.read", R"({"path":")" + kAccess + R"(","lines":1})").as_array().size(),
            1u);
  EXPECT_EQ(data("logs.www.read", R"({"path":")" + kAccess + R"(","lines":0})").as_array().size(),
            2u);
  EXPECT_EQ(data("logs.www.read", R"({"path":")" + kAccess + R"(","q":"CURL"})").as_array().size(),
            1u);

  // A link in place of the shop site's log (only root could put one in that folder) is
  // refused rather than followed.
  const std::string shopLog = "/var/log/zenivolta/sites/shop/shop.example.com.access.log";
  fs::create_directories(root() + "/var/log/zenivolta/sites/shop");
  fs::create_symlink(root() + kAccess, root() + shopLog);

  for (const std::string& p :
       {std::string("/etc/passwd"), root() + kAccess,
        std::string("/var/log/zenivolta/sites/example/../example/example.com.access.log"),
        std::string("/var/log/zenivolta/sites/example/example.com.access.log/"),
        std::string("/var/www/example/data/logs/example.com.access.log"),
        std::string("/var/www/example/data/www/example.com/index.php"), shopLog})
    EXPECT_EQ(error("logs.www.read", R"({"path":")" + p + R"("})"), "Нет такого журнала") << p;
}

TEST_F(Monitoring, NoticesReadClearAndSettings) {
  json::array list = data("notices.list").as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("id").as_string(), "n1");  // 3 hours old before 26 hours old
  EXPECT_FALSE(list[0].at("read").as_bool());

  EXPECT_TRUE(data("notices.read", R"({"id":"no-such-id"})").is_null());
  EXPECT_EQ(data("stats.dashboard").at("warnings").to_number<int64_t>(), 1);
  EXPECT_TRUE(data("notices.read", R"({"id":"n1"})").is_null());
  EXPECT_TRUE(data("notices.list").as_array()[0].at("read").as_bool());
  EXPECT_EQ(data("stats.dashboard").at("warnings").to_number<int64_t>(), 0);

  EXPECT_TRUE(data("notices.clear").is_null());
  EXPECT_TRUE(data("notices.list").as_array().empty());

  json::value s = data("notices.settings");
  EXPECT_EQ(s.at("email").as_string(), "");
  EXPECT_EQ(s.at("disk_warn").to_number<int64_t>(), 90);
  struct Bad {
    const char* body;
    const char* err;
  } bad[] = {
      {R"({"save":true,"email":"","disk_warn":100})", "Порог диска от 50 до 99%"},
      {R"({"save":true,"email":"","disk_warn":49})", "Порог диска от 50 до 99%"},
      {R"({"save":true,"email":"admin@localhost","disk_warn":80})", "Неверный e-mail"},
      {R"({"save":true,"email":"a b@example.com","disk_warn":80})", "Неверный e-mail"},
      {R"({"save":true,"email":"a@@example.com","disk_warn":80})", "Неверный e-mail"},
      {R"({"save":true,"email":"-oops@example.com","disk_warn":80})", "Неверный e-mail"},
      {R"({"save":true,"email":"a\u000b@example.com","disk_warn":80})", "Неверный e-mail"},
  };
  for (const auto& b : bad) EXPECT_EQ(error("notices.settings", b.body), b.err) << b.body;
  // Without "save" nothing changes, whatever is sent.
  s = data("notices.settings", R"({"email":"x@example.com","disk_warn":70})");
  EXPECT_EQ(s.at("disk_warn").to_number<int64_t>(), 90);

  s = data("notices.settings", R"({"save":true,"email":"ops@example.com","disk_warn":85})");
  EXPECT_EQ(s.at("email").as_string(), "ops@example.com");
  EXPECT_EQ(s.at("disk_warn").to_number<int64_t>(), 85);
  s = data("notices.settings");
  EXPECT_EQ(s.at("disk_warn").to_number<int64_t>(), 85);
}
