// Shell metacharacters and line breaks in every field that reaches a command line or a
// configuration file: each is refused in Russian, and the refusal leaves every file as it was
// and runs nothing (demo mode logs what it would have run).
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/demo_panel.h"

using namespace std::string_literals;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

class Injection : public zvtest::DemoSuite<Injection> {};

// Every file, link and folder under the demo root with its contents, leaving out the panel's
// journals (they record refusals too).
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string p = it->path().string().substr(root.size());
    if (p.starts_with("/usr/local/zenivolta/var/")) continue;
    if (it->is_symlink())
      out[p] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file())
      out[p] = zvtest::readText(it->path().string());
    else
      out[p] = "dir";
  }
  return out;
}

bool russian(const std::string& s) {
  for (unsigned char c : s)
    if (c == 0xD0 || c == 0xD1) return true;
  return false;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (auto p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
    s.replace(p, from.size(), to);
  return s;
}

}  // namespace

TEST_F(Injection, HostileValuesInEveryFieldAreRefusedAndChangeNothing) {
  // Mail and a DNS zone exist, so that their actions get as far as the field under attack.
  auto setup = data("mail.setup", json::object{{"hostname", "mail.example.com"}});
  ASSERT_EQ(waitJob(std::string(setup.at("job").as_string())).at("status"), "done");
  data("mail.domain.add", json::object{{"name", "mail.example"}});
  data("dns.zone.create", json::object{{"name", "zone.example"}, {"ip", "192.0.2.10"}});

  // Names, addresses and versions: nothing but their own characters.
  const std::vector<std::string> shell = {"a;id",  "a\nid", "$(id)", "a`id`", "a|id", "a&id",
                                          "a b",   "-x",    "a\rb",  "a'b",   "../x", "a\\b",
                                          "a\0b"s, "a\tb",  "a{b}",  "a#b"};
  // Free text that ends up as one line of a file (a cron command, a path); a TXT value may
  // hold any byte but a line break, quoted.
  const std::vector<std::string> txt = {"a\nid", "a\rid", "a\n* * * * * root id"};
  std::vector<std::string> lines = txt;
  lines.push_back("a\0b"s);
  // "@" is the value under attack (as a JSON string), "#" a number unique to the attempt, so
  // that no earlier attempt's leftovers decide the answer.
  struct Case {
    std::string action, body;
    const std::vector<std::string>& values;
  } cases[] = {
      {"sites.save", R"({"domain":"@","user":"plain"})", shell},
      {"sites.save", R"({"domain":"s#.test","user":"@"})", shell},
      {"sites.save", R"({"domain":"s#.test","user":"plain","aliases":"@"})", shell},
      {"sites.save", R"({"domain":"s#.test","user":"plain","php":"@"})", shell},
      {"sites.save", R"({"domain":"s#.test","user":"plain","static_expires":"@"})", shell},
      {"sites.save", R"({"domain":"s#.test","user":"plain","mode":"proxy","proxy_to":"@"})", shell},
      {"sites.save", R"({"domain":"s#.test","user":"plain","root":"@"})", lines},
      {"sites.start", R"({"domain":"@"})", shell},
      {"users.create", R"({"name":"@"})", shell},
      {"cron.save", R"({"user":"@","schedule":"* * * * *","command":"true"})", shell},
      {"cron.save", R"({"user":"shop","schedule":"@","command":"true"})", shell},
      {"cron.save", R"({"user":"shop","schedule":"* * * * *","command":"@"})", lines},
      {"dns.zone.create", R"({"name":"@","ip":"192.0.2.1"})", shell},
      {"dns.zone.create", R"({"name":"z#.example","ip":"@"})", shell},
      {"dns.zone.create", R"({"name":"z#.example","ip":"192.0.2.1","ns":"@"})", shell},
      {"dns.zone.settings", R"({"name":"zone.example","email":"@"})", shell},
      {"dns.record.save",
       R"({"zone":"zone.example","record":{"name":"@","type":"A","value":"192.0.2.1"}})", shell},
      {"dns.record.save",
       R"({"zone":"zone.example","record":{"name":"r#","type":"A","value":"@"}})", shell},
      {"dns.record.save",
       R"({"zone":"zone.example","record":{"name":"r#","type":"MX","prio":10,"value":"@"}})",
       shell},
      {"dns.record.save",
       R"({"zone":"zone.example","record":{"name":"r#","type":"CNAME","value":"@"}})", shell},
      {"dns.record.save",
       R"({"zone":"zone.example","record":{"name":"r#","type":"TXT","value":"@"}})", txt},
      {"mail.setup", R"({"hostname":"@"})", shell},
      {"mail.domain.add", R"({"name":"@"})", shell},
      {"mail.box.save", R"({"address":"@","password":"long-enough-1"})", shell},
      {"mail.alias.save", R"({"address":"@","target":"x@mail.example"})", shell},
      {"mail.alias.save", R"({"address":"a#@mail.example","target":"@"})", shell},
      {"ftp.create", R"({"name":"@","owner":"shop","home":"data/www/"})", shell},
      {"ftp.create", R"({"name":"f#","owner":"@","home":"data/www/"})", shell},
      {"ftp.create", R"({"name":"f#","owner":"shop","home":"@"})", lines},
      {"ftp.password", R"({"name":"@","password":"long-enough-1"})", shell},
      {"db.create", R"({"name":"@","password":"long-enough-1"})", shell},
      {"db.create", R"({"name":"d#","user":"@","password":"long-enough-1"})", shell},
      {"files.chmod", R"({"paths":["/var/www/shop/data/www"],"mode":"@"})", shell},
      {"files.chmod", R"({"paths":["/var/www/shop/data/www"],"owner":"@"})", shell},
      {"files.rename", R"({"path":"/var/www/shop/data/www","name":"@"})", lines},
      {"ssl.self", R"({"domains":"@"})", shell},
      {"system.service", R"({"name":"@","action":"restart"})", shell},
      {"system.service", R"({"name":"nginx","action":"@"})", shell},
      {"php.install", R"({"version":"@"})", shell},
      {"php.ext", R"({"version":"8.3","ext":"@"})", shell},
      {"dbservers.create", R"({"type":"mysql","version":"@"})", shell},
      {"backups.ftp.save",
       R"({"target":"ftp","ftp":{"host":"@","user":"u","password":"p","dir":"/b"}})", shell},
      {"backups.ftp.save",
       R"({"target":"ftp","ftp":{"host":"h.example","user":"@","password":"p","dir":"/b"}})",
       lines},
      {"backups.ftp.save",
       R"({"target":"ftp","ftp":{"host":"h.example","user":"u","password":"p","dir":"@"}})", lines},
      {"panel.configure", R"({"domain":"@","mode":"self"})", shell},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (const auto& v : c.values) {
      std::string body = replaceAll(c.body, "#", std::to_string(++n));
      body = replaceAll(body, "\"@\"", json::serialize(json::value(v)));
      auto before = snapshot(root());
      size_t logAt = panel->log().size();
      std::string err = error(c.action, body);
      EXPECT_TRUE(russian(err)) << c.action << " " << body << " -> \"" << err << "\"";
      EXPECT_TRUE(snapshot(root()) == before) << c.action << " " << body << " changed files";
      std::string log = panel->log().substr(logAt);
      EXPECT_EQ(log.find("[demo]"), std::string::npos) << c.action << " " << body << "\n" << log;
    }
  }
}
