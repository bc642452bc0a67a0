/*
 * Turns sites into configuration text for nginx, PHP-FPM, Apache and OpenLiteSpeed, and picks
 * values out of gpg and nginx output. Templates pass through standaloneTags both in the check at
 * start and in render, so the text that was parsed at start is the text rendered later. The path
 * helpers are shared by the renderers, which is what makes the pool and the web servers name the
 * same socket. Values are inserted unescaped, so they must already suit the syntax they land in.
 */
#include "sites/render.h"

#include <cctype>
#include <cstdlib>

#include <re2/re2.h>
#include <kainjow/mustache.hpp>

#include "core/embedded.h"
#include "core/log.h"
#include "core/names.h"
#include "core/os.h"
#include "core/paths.h"
#include "core/phpnames.h"
#include "sites/model.h"

namespace zv {

namespace mst = kainjow::mustache;

namespace {

// loadTemplates checks just these names: a template left out of the list would show its errors
// only when first rendered.
constexpr const char* kTemplates[] = {"templates/nginx-site.conf", "templates/fpm-pool.conf",
                                      "templates/nginx-global.conf", "templates/apache-site.conf",
                                      "templates/ols-site.conf"};

// True for "  {{#PHP}}" with blanks around it; false for "{{Root}}", which is a value, and for
// "{{#A}}{{/A}}", which holds two tags.
bool sectionTagLine(std::string_view line) {
  size_t a = line.find_first_not_of(" \t");
  size_t b = line.find_last_not_of(" \t\r");
  if (a == std::string_view::npos) return false;
  std::string_view t = line.substr(a, b - a + 1);
  // Five characters is the length of "{{#}}"; the check also keeps t[2] within the line.
  if (t.size() < 5 || !t.starts_with("{{") || !t.ends_with("}}")) return false;
  char k = t[2];
  if (k != '#' && k != '^' && k != '/') return false;
  // The search starts past the opening braces, so it finds only a second tag.
  return t.find("{{", 2) == std::string_view::npos;
}

Result<std::string> render(std::string_view name, const mst::data& values) {
  auto text = embeddedFile(name);
  if (!text) return fail(fmt::format("шаблон {} не найден", name));
  mst::mustache tpl(standaloneTags(*text));
  if (!tpl.is_valid()) return fail(fmt::format("шаблон {}: {}", name, tpl.error_message()));
  // The engine escapes for HTML by default, which would turn a quote in a value into "&quot;" in
  // the configuration.
  tpl.set_custom_escape([](const std::string& s) { return s; });
  std::string out = tpl.render(values);
  // The engine keeps errors in the object instead of throwing, so it is asked again after
  // rendering.
  if (!tpl.is_valid()) return fail(fmt::format("шаблон {}: {}", name, tpl.error_message()));
  return out;
}

}  // namespace

std::string standaloneTags(std::string_view text) {
  // A tag line is folded into the end of the line before it, ahead of that line's break: the
  // section then carries its own line breaks, and the engine's standalone rule (which drops
  // the break after a tag alone on its line) never applies.
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    std::string_view rest = nl == std::string_view::npos ? "" : text.substr(nl + 1);
    if (sectionTagLine(line)) {
      size_t a = line.find_first_not_of(" \t");
      size_t b = line.find_last_not_of(" \t\r");
      // For "a\n{{#x}}\nb\n{{/x}}\n" the result is "a{{#x}}\nb{{/x}}\n": with x on it renders
      // "a\nb\n", with x off "a\n". A tag on the first line has no break to move behind, so it is
      // written without one and joins the line that follows.
      const bool moved = !out.empty() && out.back() == '\n';
      if (moved) out.pop_back();
      out += line.substr(a, b - a + 1);
      if (moved) out += '\n';
    } else {
      out += line;
      if (nl != std::string_view::npos) out += '\n';
    }
    text = rest;
  }
  return out;
}

void loadTemplates() {
  for (const char* name : kTemplates) {
    auto text = embeddedFile(name);
    if (!text) {
      logf("шаблон {} не встроен в программу", name);
      std::exit(1);
    }
    // Only the syntax is checked: a key that no renderer sets still passes.
    mst::mustache tpl(standaloneTags(*text));
    if (!tpl.is_valid()) {
      logf("шаблон {} не разбирается: {}", name, tpl.error_message());
      std::exit(1);
    }
  }
}

// "my-shop.example.com" gives "zeni_my_shop_example_com". Both the pool's name and its file name
// come from here.
std::string poolName(const std::string& domain) {
  std::string s = "zeni_" + domain;
  for (char& c : s)
    if (c == '.' || c == '-') c = '_';
  return s;
}

std::string vhostPath(const std::string& domain) {
  return "/etc/nginx/zenivolta/vhosts/" + domain + ".conf";
}
std::string customPath(const std::string& domain) {
  return "/etc/nginx/zenivolta/custom/" + domain + ".conf";
}
std::string fpmSock(const std::string& domain) {
  return std::string(kFPMSockDir) + "/" + domain + ".sock";
}
// The version picks the folder, so after a change of version the old pool file lies at another
// path and has to be dropped separately.
std::string poolPath(const std::string& version, const std::string& domain) {
  return phpPoolDir(version) + "/" + poolName(domain) + ".conf";
}
std::string apacheSitePath(const std::string& domain) {
  return std::string(rhel() ? "/etc/httpd/zenivolta" : "/etc/apache2/zenivolta") + "/" + domain +
         ".conf";
}
std::string olsSitePath(const std::string& domain) {
  return "/usr/local/lsws/conf/zenivolta/" + domain + ".conf";
}

Result<std::string> renderVhost(const Site& site, const VhostEnv& env) {
  // The main domain comes first, then the aliases in their stored order.
  std::vector<std::string> names{site.Domain};
  names.insert(names.end(), site.Aliases.begin(), site.Aliases.end());
  const bool php = site.Mode == SiteMode::php;
  mst::data d;
  d.set("Domain", site.Domain);
  d.set("ACMERoot", kACMEWebroot);
  d.set("Names", join(names, " "));
  d.set("Root", site.Root);
  d.set("Index", site.Index);
  d.set("Custom", customPath(site.Domain));
  // nginx's master opens these as root: never under the home, where the user could put a link.
  d.set("AccessLog", siteLogDir(site.User) + "/" + site.Domain + ".access.log");
  d.set("ErrorLog", siteLogDir(site.User) + "/" + site.Domain + ".error.log");
  d.set("MaxBody", std::to_string(site.MaxBody));
  d.set("Suspended", site.Suspended);
  // The redirect stays off for a site that names no certificate.
  d.set("RedirectHTTPS", site.RedirectHTTPS && !site.SSL.empty());
  d.set("FromWWW", site.WWWRedirect == WWWMode::fromWWW);
  d.set("ToWWW", site.WWWRedirect == WWWMode::toWWW);
  d.set("Gzip", site.Gzip);
  d.set("ProxyMode", site.Mode == SiteMode::proxy);
  d.set("ProxyTo", site.ProxyTo);
  // Left unset when empty: a missing key closes a mustache section.
  if (!site.StaticExpires.empty()) d.set("Expires", site.StaticExpires);
  d.set("PHP", php && !site.PHP.empty());
  d.set("Sock", fpmSock(site.Domain));
  d.set("OldHTTP2", env.oldHTTP2);
  // The backend counts only in PHP mode, so a value left over from earlier settings has no effect
  // on a proxy site.
  d.set("Apache", php && site.Backend == WebBackend::apache);
  d.set("WebBackend", php && site.Backend != WebBackend::none);
  // These must equal kOLSPort and kApachePort, where the backends listen. The port is set even
  // without a backend; WebBackend tells whether there is one.
  d.set("BackendPort", site.Backend == WebBackend::openlitespeed ? "8089" : "8080");
  // $args keeps the query: a request for /news?id=5 that falls back becomes /index.php?id=5.
  if (php && site.TryIndex) d.set("Fallback", "/index.php?$args");
  d.set("SSL", env.cert != nullptr);
  // A null certificate leaves both paths unset, in step with SSL being false.
  if (env.cert) {
    d.set("Crt", env.cert->Crt);
    d.set("Key", env.cert->Key);
  }
  return render("templates/nginx-site.conf", d);
}

Result<std::string> renderPool(const Site& site, const PoolEnv& env) {
  mst::data d;
  d.set("Domain", site.Domain);
  d.set("ACMERoot", kACMEWebroot);
  d.set("Version", site.PHP);
  d.set("Pool", poolName(site.Domain));
  d.set("User", site.User);
  d.set("Home", env.home);
  d.set("LogDir", siteLogDir(site.User));
  d.set("Sock", fpmSock(site.Domain));
  d.set("WebUser", env.webUser);
  d.set("MaxChildren", std::to_string(kPoolChildren));
  d.set("MaxBody", std::to_string(site.MaxBody));
  mst::data ini{mst::data::type::list};
  // The map is walked in key order, so equal settings give identical text; an empty map gives an
  // empty list, whose section renders nothing.
  for (const auto& [k, v] : env.ini) {
    mst::data e;
    e.set("Key", k);
    e.set("Value", v);
    ini.push_back(e);
  }
  d.set("Ini", ini);
  return render("templates/fpm-pool.conf", d);
}

Result<std::string> renderApacheSite(const Site& site) {
  if (rootUnsafe(site.Root)) return userErr("{}", kRootUnsafeMsg);
  mst::data d;
  d.set("Domain", site.Domain);
  // A flag of its own, since joining no aliases gives an empty string and not a missing key.
  d.set("HasAliases", !site.Aliases.empty());
  d.set("Aliases", join(site.Aliases, " "));
  d.set("Root", site.Root);
  d.set("Index", site.Index);
  d.set("Sock", fpmSock(site.Domain));
  d.set("Port", kApachePort);
  d.set("ErrorLog", siteLogDir(site.User) + "/" + site.Domain + ".apache.log");
  return render("templates/apache-site.conf", d);
}

std::string commentListen(std::string_view text) {
  std::string out;
  if (text.empty()) return out;
  for (auto line : splitLines(text)) {
    // "  Listen 443 https" becomes "#  Listen 443 https". The blank in the prefix spares
    // "ListenBacklog", and a line already commented starts with "#", so a second pass changes
    // nothing. Empty input has returned before this and stays empty.
    if (trim(line).starts_with("Listen ")) out += '#';
    out += line;
    out += '\n';
  }
  while (out.ends_with("\n\n")) out.pop_back();
  return out;
}

Result<std::string> renderOLSSite(const Site& site) {
  if (rootUnsafe(site.Root)) return userErr("{}", kOLSRootMsg);
  std::string index;
  // Names are joined with commas here, while the nginx and Apache templates get Index as stored:
  // "index.php index.html" becomes "index.php,index.html".
  for (const auto& name : splitAliases(site.Index)) index += (index.empty() ? "" : ",") + name;
  mst::data d;
  d.set("Domain", site.Domain);
  d.set("Root", site.Root);
  d.set("Index", index);
  d.set("Sock", fpmSock(site.Domain));
  d.set("Log", siteLogDir(site.User) + "/" + site.Domain + ".ols.log");
  return render("templates/ols-site.conf", d);
}

std::string olsGlobalConfig(const std::vector<Site>& sites, const std::string& webUser) {
  std::string out = std::string(kOLSManagedLine) + "\n";
  out += "serverName ZENIVOLTA\nuser " + webUser + "\ngroup " + webUser + "\n";
  out +=
      "httpdWorkers 2\nautoRestart 1\nmime conf/mime.properties\nshowVersionNumber 0\n"
      "disableWebAdmin 1\nuseIpInProxyHeader 1\n"
      "errorlog logs/error.log {\n  logLevel WARN\n  rollingSize 10M\n}\n"
      "tuning {\n  maxConnections 2000\n  connTimeout 300\n  maxKeepAliveReq 1000\n"
      "  keepAliveTimeout 5\n  maxReqBodySize 10240M\n  maxDynRespSize 10240M\n}\n";
  // Each host is declared under its domain, the same name the listener's map lines use below; the
  // two loops must cover the same sites.
  for (const auto& s : sites)
    out += "virtualhost " + s.Domain + " {\n  vhRoot " + s.Root + "/\n  configFile " +
           olsSitePath(s.Domain) + "\n  allowSymbolLink 1\n  enableScript 1\n  restrained 0\n}\n";
  // Bound to the loopback address, so requests from other machines can come only through nginx.
  out += "listener ZENIVOLTA {\n  address 127.0.0.1:" + std::string(kOLSPort) + "\n  secure 0\n";
  for (const auto& s : sites) {
    std::vector<std::string> names{s.Domain};
    names.insert(names.end(), s.Aliases.begin(), s.Aliases.end());
    out += "  map " + s.Domain + " " + join(names, ",") + "\n";
  }
  out += "}\n";
  return out;
}

// "ab12 cd34" becomes "AB12CD34". The casts matter: the character functions are undefined for
// negative char values.
std::string normFingerprint(std::string_view fpr) {
  std::string out;
  for (char c : fpr)
    if (!std::isspace(static_cast<unsigned char>(c)))
      out += char(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::vector<std::string> primaryFingerprints(std::string_view colons) {
  // A "pub" record opens a primary key and the "fpr" record right after it holds its
  // fingerprint in the tenth field; the fingerprints of subkeys follow "sub" records.
  std::vector<std::string> out;
  bool afterPub = false;
  for (auto line : splitLines(colons)) {
    if (line.starts_with("pub:")) {
      afterPub = true;
      continue;
    }
    if (line.starts_with("fpr:") && afterPub) {
      std::string_view f = line;
      // Nine colons are skipped to reach the tenth field; a record with fewer fields yields an
      // empty string.
      for (int i = 0; i < 9 && !f.empty(); ++i) {
        size_t c = f.find(':');
        f = c == std::string_view::npos ? "" : f.substr(c + 1);
      }
      out.push_back(normFingerprint(f.substr(0, f.find(':'))));
    }
    // Any other line ends the wait, so an "fpr" record after "sub" is passed over.
    afterPub = false;
  }
  return out;
}

bool oldHTTP2From(std::string_view out) {
  static const RE2 re(R"(nginx/(\d+)\.(\d+)\.(\d+))");
  int major = 0, minor = 0, patch = 0;
  if (!RE2::PartialMatch(re2::StringPiece(out.data(), out.size()), re, &major, &minor, &patch))
    return false;
  // True for 1.24.0 and 1.25.0, false from 1.25.1 on, where nginx has a separate "http2"
  // directive. Output without a version counts as new.
  return major == 1 && (minor < 25 || (minor == 25 && patch == 0));
}

}  // namespace zv
