// The panel whose state file cannot be written: every action that changes the state, run with
// the panel's etc folder on a small tmpfs filled to its last byte, is refused in Russian, leaves
// state.json as it was (and readable), keeps answering reads and raises a notice; once the
// space is back the very same request succeeds. The action table is walked so that an action
// added later must be placed in the table or among those that keep no state.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "api/api.h"
#include "core/state.h"
#include "support/demo_panel.h"
#include "wiring.h"

namespace fs = std::filesystem;
namespace json = boost::json;
using zvtest::readText;

namespace {

// A folder moved onto a tmpfs of its own, with its files, and filled up; freed and filled
// again at will, and put back (unmounted) when the test ends.
class FullFolder {
 public:
  explicit FullFolder(std::string dir) : dir_(std::move(dir)) {
    const std::string keep = dir_ + ".keep";
    fs::copy(dir_, keep, fs::copy_options::recursive);
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) {
      fs::remove_all(keep);
      return;
    }
    mounted_ = true;
    fs::copy(keep, dir_, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    fs::remove_all(keep);
  }
  ~FullFolder() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

  // Writes the filler until the file system refuses another byte.
  void fill() {
    int fd = ::open((dir_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
  }
  void free() { fs::remove(dir_ + "/filler"); }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// How an action reports: its answer, or the job it starts, or the background task whose
// outcome is the backup list.
enum class Shape { answer, job, backupTask };

struct Case {
  std::string action;
  std::function<std::string()> body;
  Shape shape = Shape::answer;
};

std::string text(const char* s) {
  return s;
}

class SaveRefused : public zvtest::DemoSuite<SaveRefused> {
 protected:
  static std::string stateFile() { return demo->raw().home() + "/etc/state.json"; }

  // The outcome of one request: empty when it succeeded, else the error text.
  static std::string outcome(const Case& c) {
    auto o = call(c.action, c.body());
    if (o.contains("error")) return std::string(o["error"].as_string());
    if (c.shape == Shape::job) {
      auto j = waitJob(std::string(o["data"].at("job").as_string()));
      if (j.at("status") == "done") return "";
      return j.contains("error") ? std::string(j.at("error").as_string()) : "job failed";
    }
    if (c.shape == Shape::backupTask) {
      // Started: the answer says only that. The outcome is a new record, or the notice that
      // says why there is none.
      if (!zvtest::eventually([] { return data("backups.list").at("running").as_array().empty(); }))
        return "the copy did not end";
      if (data("backups.list").at("rows").as_array().size() > backupsBefore) return "";
      const auto notices = data("notices.list");
      for (const auto& n : notices.as_array()) {
        std::string t(n.at("text").as_string());
        if (t.starts_with("Резервная копия shop.example.com не создана: ")) return t;
      }
      return "no backup and no notice";
    }
    return "";
  }
  static inline size_t backupsBefore = 0;
};

// Actions that keep nothing in the state: reads, and changes that live only in system files,
// in services or in other processes.
const std::set<std::string> kNoState = {
    // reads
    "me", "backups.ftp.get", "backups.list", "cron.list", "db.list", "dbservers.list",
    "dns.delegation", "dns.list", "dns.zone.get", "files.list", "files.read", "ftp.list",
    "jobs.get", "jobs.list", "logs.ops", "logs.visits", "logs.www.files", "logs.www.read",
    "mail.dns", "mail.list", "notices.list", "panel.settings", "php.ini", "php.list", "sites.form",
    "sites.get", "sites.list", "ssl.list", "stats.dashboard", "stats.disk", "stats.resources",
    "stats.traffic", "system.info", "system.ips", "users.list",
    // system files, services, passwords held by other programs
    "files.chmod", "files.compress", "files.copy", "files.create", "files.delete", "files.extract",
    "files.mkdir", "files.rename", "files.write", "php.ext", "php.ini.save", "php.remove",
    "php.restart", "system.service", "dns.install", "sites.custom.save", "db.password",
    "ftp.password", "cron.run", "backups.restore",
    // background work whose outcome is a notice, and certbot's renewal, whose record only
    // mirrors the dates of the files
    "php.install", "ssl.renew", "pma.install"};

TEST_F(SaveRefused, EveryStateChangeIsRefusedWhileTheStateCannotBeWrittenAndSucceedsAfter) {
  const std::string etc = demo->raw().home() + "/etc";
  const std::string password = demo->raw().password();
  ASSERT_FALSE(password.empty());
  // What the refused changes need: a zone with records, the mail server.
  ASSERT_TRUE(
      call("dns.zone.create", R"({"name":"keep.example","ip":"192.0.2.10"})").contains("ok"));

  std::string selfCrt, selfKey;
  const std::vector<Case> cases = {
      {"settings.password",
       [&] {
         return json::serialize(json::object{{"old", password}, {"new", "a-new-password-1"}});
       }},
      {"users.create", [] { return text(R"({"name":"fulldisk"})"); }},
      {"sites.save", [] { return text(R"({"domain":"full.example","user":"fulldisk"})"); }},
      {"sites.suspend", [] { return text(R"({"domain":"full.example","suspend":true})"); }},
      {"sites.start", [] { return text(R"({"domain":"job.example","user":"fulldisk"})"); },
       Shape::job},
      {"sites.delete", [] { return text(R"({"domain":"job.example"})"); }},
      {"db.create", [] { return text(R"({"name":"full_db","password":"12345678"})"); }},
      {"db.delete", [] { return text(R"({"name":"full_db","drop_user":true})"); }},
      {"dbservers.create", [] { return text(R"({"type":"mariadb","version":"11.4"})"); }},
      {"dbservers.action",
       [] { return text(R"({"name":"mariadb114","action":"delete","data":true})"); }},
      {"dns.zone.create", [] { return text(R"({"name":"full.example.org","ip":"192.0.2.10"})"); }},
      {"dns.record.save",
       [] {
         return text(R"({"zone":"keep.example","record":)"
                     R"({"name":"www2","type":"A","ttl":3600,"value":"192.0.2.11"}})");
       }},
      {"dns.record.delete",
       [] {
         auto z = data("dns.zone.get", R"({"name":"keep.example"})");
         std::string id(z.at("zone").at("records").as_array().back().at("id").as_string());
         return R"({"zone":"keep.example","ids":[")" + id + R"("]})";
       }},
      {"dns.zone.settings", [] { return text(R"({"name":"keep.example","email":"","ttl":600})"); }},
      {"dns.settings",
       [] { return text(R"({"nameservers":"ns1.glue.example, ns2.glue.example.","mail":true})"); }},
      {"dns.zone.delete", [] { return text(R"({"name":"full.example.org"})"); }},
      {"ftp.create",
       [] { return text(R"({"name":"fullftp","owner":"shop","home":"data/www/"})"); }},
      {"ftp.delete", [] { return text(R"({"name":"fullftp"})"); }},
      {"cron.save", [] { return text(R"({"user":"shop","schedule":"@daily","command":"true"})"); }},
      {"cron.delete", [] { return text(R"({"id":"a2"})"); }},
      {"mail.setup", [] { return text(R"({"hostname":"mail.example.com"})"); }, Shape::job},
      {"mail.domain.add", [] { return text(R"({"name":"mail.example"})"); }},
      {"mail.box.save",
       [] { return text(R"({"address":"box@mail.example","password":"a-long-password-1"})"); }},
      {"mail.alias.save",
       [] { return text(R"({"address":"alias@mail.example","target":"box@mail.example"})"); }},
      {"mail.alias.delete", [] { return text(R"({"address":"alias@mail.example"})"); }},
      {"mail.box.delete", [] { return text(R"({"address":"box@mail.example"})"); }},
      {"mail.domain.delete", [] { return text(R"({"name":"mail.example"})"); }},
      {"notices.read", [] { return text(R"({"all":true})"); }},
      {"notices.settings",
       [] { return text(R"({"email":"x@example.com","disk_warn":70,"save":true})"); }},
      {"notices.clear", [] { return text("{}"); }},
      {"php.default", [] { return text(R"({"version":"8.2"})"); }},
      {"ssl.self", [] { return text(R"({"domains":"full.example.net","name":"fullself"})"); }},
      {"ssl.import",
       [&] {
         return json::serialize(
             json::object{{"name", "fullimport"},
                          {"crt", file("/etc/nginx/zenivolta/ssl/fullself.crt")},
                          {"key", file("/etc/nginx/zenivolta/ssl/fullself.key")}});
       }},
      {"ssl.le", [] { return text(R"({"site":"shop.example.com","email":"admin@example.com"})"); }},
      {"ssl.delete", [] { return text(R"({"name":"fullimport"})"); }},
      {"backups.settings", [] { return text(R"({"daily":true,"keep":5,"hour":4})"); }},
      {"backups.ftp.save", [] { return text(R"({"target":"local"})"); }},
      {"backups.delete", [] { return text(R"({"id":"b2"})"); }},
      {"backups.create", [] { return text(R"({"site":"shop.example.com","kind":"files"})"); },
       Shape::backupTask},
      {"panel.configure", [] { return text(R"({"domain":"panel.example.net","mode":"self"})"); },
       Shape::job},
  };

  // Every action of the table is either here or keeps no state.
  zv::registerAll();
  std::set<std::string> listed;
  for (const auto& c : cases) listed.insert(c.action);
  for (const auto& [name, def] : zv::apiTable) {
    if (name.starts_with("test.")) continue;
    EXPECT_NE(listed.contains(name), kNoState.contains(name))
        << name << ": in both lists or in neither";
  }

  FullFolder full(etc);
  if (!full.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (the test needs root)";

  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    full.fill();
    backupsBefore = data("backups.list").at("rows").as_array().size();
    const std::string before = readText(stateFile());
    ASSERT_TRUE(zv::loadStateText(before).has_value());

    const std::string refused = outcome(c);
    EXPECT_NE(refused.find("Панель не смогла сохранить своё состояние"), std::string::npos)
        << refused;
    EXPECT_EQ(readText(stateFile()), before);
    EXPECT_TRUE(zv::loadStateText(readText(stateFile())).has_value());
    // Reads go on, and the refusal is a notice.
    EXPECT_TRUE(call("sites.list").contains("ok"));
    EXPECT_NE(json::serialize(data("notices.list")).find("не смогла сохранить"), std::string::npos);
    if (c.action == "settings.password") {
      // The old password is still the one, and its file still says it.
      EXPECT_EQ(demo->raw().password(), password);
      EXPECT_FALSE(demo->raw().login().empty());
    }
    if (c.action == "users.create") {
      // useradd ran; its account goes again with the record that could not be kept.
      EXPECT_NE(demo->raw().log().find("userdel -r fulldisk"), std::string::npos);
    }

    full.free();
    EXPECT_EQ(outcome(c), "") << "the same request once the space is back";
    EXPECT_NE(readText(stateFile()), before);
    if (c.action == "settings.password") {
      EXPECT_FALSE(fs::exists(etc + "/admin-password")) << "removed once the new one is saved";
    }
  }
}

}  // namespace
