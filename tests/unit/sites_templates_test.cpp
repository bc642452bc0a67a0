// Every value a configuration template names is set by the code that renders it. The engine
// renders a name nobody set as empty text, so a misspelt key would leave a blank "root ;" or
// "listen = " in a file nginx or PHP-FPM later refuses, or worse, accepts.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using zv::testing_files::slurp;

const fs::path kSource = fs::path(ZV_TESTS_DIR).parent_path();

// The names a template asks for: variables and sections alike ({{X}}, {{{X}}}, {{&X}},
// {{#X}}, {{^X}}); a dotted name by its first part. Comments, section ends and the implicit
// "." are no names. A partial or a changed delimiter would hide names from this reading, so
// they are reported as names that cannot be set.
std::set<std::string> namesIn(const std::string& tpl) {
  std::set<std::string> out;
  static const std::regex tag(R"(\{\{\{?\s*([#^/&!>=]?)\s*([^}\s]*)[^}]*\}?\}\})");
  for (std::sregex_iterator it(tpl.begin(), tpl.end(), tag), end; it != end; ++it) {
    const std::string kind = (*it)[1], name = (*it)[2];
    if (kind == "/" || kind == "!" || name == ".") continue;
    if (kind == ">" || kind == "=") {
      out.insert("<unsupported tag " + it->str() + ">");
      continue;
    }
    out.insert(name.substr(0, name.find('.')));
  }
  return out;
}

// For each template a renderer renders: the keys it sets on its values (any `x.set("Key", ...)`
// between the start of its values, `mst::data d;`, and its `render("templates/<file>", d)`;
// nested values such as a list's entries included).
std::map<std::string, std::set<std::string>> keysByTemplate(const std::string& code) {
  static const std::regex start(R"re(mst::data\s+\w+\s*;)re");
  static const std::regex set(R"re(\b\w+\.set\(\s*"([A-Za-z0-9_]+)")re");
  static const std::regex render(R"re(render\(\s*"templates/([^"]+)")re");
  std::map<std::string, std::set<std::string>> out;
  std::string rest = code;
  for (;;) {
    // The next values begun, then the render call that ends them.
    std::smatch s, r;
    if (!std::regex_search(rest, s, start)) break;
    rest = s.suffix().str();
    if (!std::regex_search(rest, r, render)) break;
    // Another `mst::data x;` before the call belongs to the same renderer (a list's entries).
    const std::string body = r.prefix().str();
    auto& keys = out[r[1]];
    for (std::sregex_iterator it(body.begin(), body.end(), set), end; it != end; ++it)
      keys.insert((*it)[1]);
    rest = r.suffix().str();
  }
  return out;
}

// "<template>: <name>" for every name a template asks for that its renderer never sets, and
// for every template with names that no renderer renders.
std::vector<std::string> unsetNames(const std::map<std::string, std::string>& templates,
                                    const std::string& code) {
  std::vector<std::string> out;
  const auto keys = keysByTemplate(code);
  for (const auto& [file, text] : templates) {
    const auto names = namesIn(text);
    auto it = keys.find(file);
    if (it == keys.end()) {
      if (!names.empty()) out.push_back(file + ": rendered by nothing");
      continue;
    }
    for (const auto& n : names)
      if (!it->second.count(n)) out.push_back(file + ": " + n);
  }
  return out;
}

std::map<std::string, std::string> shippedTemplates() {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(kSource / "templates"))
    if (e.is_regular_file()) out[e.path().filename().string()] = slurp(e.path());
  return out;
}

TEST(Templates, EveryNameATemplateAsksForIsSetByItsRenderer) {
  const auto templates = shippedTemplates();
  const std::string code = slurp(kSource / "src/sites/render.cpp");
  ASSERT_FALSE(code.empty());
  // The reading finds the renderers at all: a rename that hid them would pass vacuously.
  const auto keys = keysByTemplate(code);
  for (const char* file :
       {"nginx-site.conf", "fpm-pool.conf", "apache-site.conf", "ols-site.conf"}) {
    ASSERT_TRUE(templates.count(file)) << file;
    ASSERT_TRUE(keys.count(file)) << file << " has no renderer in src/sites/render.cpp";
    EXPECT_FALSE(namesIn(templates.at(file)).empty()) << file;
  }
  for (const auto& missing : unsetNames(templates, code)) ADD_FAILURE() << missing;
}

// The check itself: a template naming a key its renderer misspells, or one no renderer sets,
// is reported; keys set only under a condition or inside a list's entries count as set.
TEST(Templates, TheCheckReportsAMisspeltKey) {
  const std::string code = R"(
Result<std::string> renderA(const Site& site) {
  mst::data d;
  d.set("Domain", site.Domain);
  if (!site.StaticExpires.empty()) d.set("Expires", site.StaticExpires);
  mst::data ini = mst::data::type::list;
  mst::data e;
  e.set("Key", "k");
  ini.push_back(e);
  d.set("Ini", ini);
  return render("templates/a.conf", d);
}
Result<std::string> renderB(const Site& site) {
  mst::data d;
  d.set("Root", site.Root);
  return render("templates/b.conf", d);
}
)";
  struct Case {
    const char* tpl;
    std::vector<std::string> reported;
  };
  const Case cases[] = {
      {"server {{Domain}}; {{#Expires}}expires {{Expires}};{{/Expires}}", {}},
      {"{{#Ini}}x[{{Key}}]{{/Ini}} {{{Domain}}} {{&Domain}} {{! a comment }}", {}},
      {"server {{Domian}};", {"a.conf: Domian"}},
      {"{{#Expire}}x{{/Expire}}", {"a.conf: Expire"}},
      {"root {{Root}};", {"a.conf: Root"}},  // set, but by the other renderer
      {"{{> partial}}", {"a.conf: <unsupported tag {{> partial}}>"}},
  };
  for (const auto& c : cases) {
    auto got = unsetNames({{"a.conf", c.tpl}, {"b.conf", "{{Root}}"}}, code);
    EXPECT_EQ(got, c.reported) << c.tpl;
  }
  EXPECT_EQ(unsetNames({{"c.conf", "{{X}}"}, {"plain.conf", "no names"}}, code),
            std::vector<std::string>{"c.conf: rendered by nothing"});
}

}  // namespace
