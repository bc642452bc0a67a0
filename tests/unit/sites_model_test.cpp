/*
 * Holds the rules for what a site form may contain before its values reach configuration lines,
 * paths and commands. Raw strings in a SiteIn go through normalizeForm, which returns typed,
 * normalised settings or an error text and hands the alias names back through its second argument;
 * applyForm then copies a typed SiteForm into an existing Site. The field rules (index, cache
 * period, user name, root, e-mail, uid) are also called directly with accepted and refused values.
 * The tests call these functions without a fixture and share one list of hostile strings, so a
 * value added there reaches the domain, alias, index and user name checks together.
 */
#include <gtest/gtest.h>

#include <boost/mp11.hpp>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "sites/model.h"

using namespace zv;

namespace {

// Values that would change the meaning of a configuration line or a path.
const std::vector<std::string> hostile = {
    ";",       "a;b",  "{",    "}",      "a}b", "\"q\"",  "'q'",         "$host",
    "a b",     "a\tb", "a\nb", "a\r\nb", "..",  "../etc", "x; deny all", std::string(300, 'a'),
    "ехаmple",  // Cyrillic "е" and "а" among Latin letters
};

// The other fields keep SiteIn's defaults, so a test sets just the ones it is about.
SiteIn form(std::string domain) {
  SiteIn f;
  f.Domain = std::move(domain);
  return f;
}

}  // namespace

// Each value is spliced into the middle of an otherwise valid name, such as "bad;.example.com", so
// the refusal has to come from looking inside the name and not just at its ends.
TEST(SitesModel, HostileDomainsAndAliasesAreRefused) {
  for (const auto& v : hostile) {
    // Cyrillic letters are no ground for refusal in a domain: they are converted, as the
    // normalisation test shows. The long label and the double dot get names of their own after the
    // loop.
    if (v == "ехаmple" || v == std::string(300, 'a') || v == "..") continue;  // see below
    std::vector<std::string> aliases;
    auto r = normalizeForm(form("bad" + v + ".example.com"), aliases);
    EXPECT_FALSE(r) << "domain: " << v;
    if (!r) EXPECT_TRUE(r.error().text.starts_with("Неверное имя домена: ")) << r.error().text;

    SiteIn f = form("good.example.com");
    // The first alias is valid, so a refusal here shows that one bad name fails the whole form
    // instead of being dropped from the list.
    f.Aliases = "ok.example.com bad" + v + "x.example.com";
    // Blanks and line feeds separate aliases; the pieces they leave must still be refused
    // when they carry anything else.
    auto a = normalizeForm(f, aliases);
    // The filter leaves out values that merely split the list: "a\nb" gives "bada" and
    // "bx.example.com", and no verdict on those pieces is asserted. Of the values starting with
    // two dots, "../etc" is the one that gets this far.
    if (v.find_first_of(";{}\"'$") != std::string::npos || v.starts_with(".."))
      EXPECT_FALSE(a) << "alias: " << v;
  }
  std::vector<std::string> aliases;
  // A label over 63 characters is no host name.
  EXPECT_FALSE(normalizeForm(form(std::string(300, 'a') + ".com"), aliases));
  // Two dots in a row leave an empty label between them.
  EXPECT_FALSE(normalizeForm(form("a..b.com"), aliases));
}

TEST(SitesModel, DomainAndAliasNormalisation) {
  // The scheme, the trailing slash, the capitals and the Cyrillic letters all have to go before
  // the name can be compared with anything.
  SiteIn f = form("https://Пример.РФ/");
  f.Aliases = "www.xn--e1afmkfd.xn--p1ai, пример.рф\nshop.example.com shop.example.com";
  f.AddWWW = true;
  std::vector<std::string> aliases;
  auto r = normalizeForm(f, aliases);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->Domain, "xn--e1afmkfd.xn--p1ai");
  // www. put first, the domain itself dropped, duplicates dropped keeping the first.
  EXPECT_EQ(aliases, (std::vector<std::string>{"www.xn--e1afmkfd.xn--p1ai", "shop.example.com"}));

  SiteIn w = form("www.example.com");
  w.AddWWW = true;
  ASSERT_TRUE(normalizeForm(w, aliases));
  EXPECT_TRUE(aliases.empty());
}

// An empty mode means "php", and mode names are case-sensitive. A static site loses its PHP
// version ("8.3" becomes empty) while a proxy site keeps it, which is why a bad version is refused
// in proxy mode too.
TEST(SitesModel, ModeRules) {
  struct Case {
    std::string mode, proxy, php;
    std::string err;  // empty = accepted
    std::string wantMode, wantPHP;
  };
  // Refused rows leave out the last two fields, which then stay empty and are not read. The
  // address with a NUL byte needs its explicit length: 17 characters up to the slash, then "a",
  // the NUL and "b" make 20. Without it the string would end at the NUL and become an acceptable
  // address.
  const std::vector<Case> cases = {
      {"", "", "8.2", "", "php", "8.2"},
      {"php", "", "", "", "php", ""},
      {"static", "", "8.3", "", "static", ""},
      {"proxy", "http://127.0.0.1:3000", "8.3", "", "proxy", "8.3"},
      {"proxy", "https://[::1]:8443/app/v1", "", "", "proxy", ""},
      {"proxy", "", "", "Адрес проксирования вида http://127.0.0.1:3000"},
      {"proxy", "ftp://127.0.0.1", "", "Адрес проксирования вида http://127.0.0.1:3000"},
      {"proxy", "http://127.0.0.1:3000; return 200", "",
       "Адрес проксирования вида http://127.0.0.1:3000"},
      {"proxy", "http://127.0.0.1/a;b", "", "Адрес проксирования вида http://127.0.0.1:3000"},
      {"proxy", "http://127.0.0.1/{x}", "", "Адрес проксирования вида http://127.0.0.1:3000"},
      {"proxy", "http://127.0.0.1/a b", "", "Адрес проксирования вида http://127.0.0.1:3000"},
      {"proxy", "http://127.0.0.1/\n}", "", "Адрес проксирования вида http://127.0.0.1:3000"},
      {"proxy", "http://$host/", "", "Адрес проксирования вида http://127.0.0.1:3000"},
      {"proxy", "http://exаmple.com/", "", "Адрес проксирования вида http://127.0.0.1:3000"},
      {"proxy", "http://a\"b/", "", "Адрес проксирования вида http://127.0.0.1:3000"},
      // The path stands unquoted before nginx's ";": nothing that escapes, quotes, expands or
      // ends the line.
      {"proxy", "http://127.0.0.1/a\\", "", "Адрес проксирования вида http://127.0.0.1:3000"},
      {"proxy", "http://127.0.0.1/a\\b", "", "Адрес проксирования вида http://127.0.0.1:3000"},
      {"proxy", "http://127.0.0.1/a\"b", "", "Адрес проксирования вида http://127.0.0.1:3000"},
      {"proxy", "http://127.0.0.1/a'b", "", "Адрес проксирования вида http://127.0.0.1:3000"},
      {"proxy", "http://127.0.0.1/$uri", "", "Адрес проксирования вида http://127.0.0.1:3000"},
      {"proxy", std::string("http://127.0.0.1/a\0b", 20), "",
       "Адрес проксирования вида http://127.0.0.1:3000"},
      {"proxy", "http://127.0.0.1/a\vb", "", "Адрес проксирования вида http://127.0.0.1:3000"},
      {"proxy", "http://127.0.0.1/a\x7f", "", "Адрес проксирования вида http://127.0.0.1:3000"},
      {"proxy", "http://127.0.0.1:3000/a-b_c.d/e?x=1&y=%20#top", "", "", "proxy", ""},
      // A proxy site keeps its PHP version, which names a pool path and a service.
      {"proxy", "http://127.0.0.1:3000", "../../tmp", "Неизвестная версия PHP ../../tmp"},
      {"proxy", "http://127.0.0.1:3000", "8.3 x", "Неизвестная версия PHP 8.3 x"},
      {"", "", "9.9", "Неизвестная версия PHP 9.9"},
      {"PHP", "", "", "Неверный режим сайта"},
      {"cgi", "", "", "Неверный режим сайта"},
  };
  for (const auto& c : cases) {
    SiteIn f = form("example.com");
    f.Mode = c.mode;
    f.ProxyTo = c.proxy;
    f.PHP = c.php;
    std::vector<std::string> aliases;
    auto r = normalizeForm(f, aliases);
    if (c.err.empty()) {
      // ASSERT and not EXPECT, because the lines below read the result through r->, which needs a
      // value to be there. The first such failure therefore ends the test and the remaining rows
      // do not run.
      ASSERT_TRUE(r) << c.mode << " " << c.proxy << ": " << r.error().text;
      EXPECT_EQ(enumString(r->Mode), c.wantMode);
      EXPECT_EQ(r->PHP, c.wantPHP);
    } else {
      ASSERT_FALSE(r) << c.mode << " " << c.proxy;
      EXPECT_EQ(r.error().text, c.err);
      EXPECT_TRUE(r.error().isUser());
    }
  }
}

// A back end belongs to a PHP site only: any other mode drops whatever the form named, and a PHP
// site's back end must be one of the set.
TEST(SitesModel, BackendRules) {
  // "iis" is refused for a PHP site but accepted and dropped for a static one, so the name is
  // checked only where it would be used. Refused rows can leave out the wanted value because it
  // has a default.
  struct Case {
    std::string mode, backend;
    std::string err;  // empty = accepted
    WebBackend want = WebBackend::none;
  } cases[] = {
      {"", "", "", WebBackend::none},
      {"php", "apache", "", WebBackend::apache},
      {"", "openlitespeed", "", WebBackend::openlitespeed},
      {"php", "iis", "Неизвестный веб-сервер"},
      {"php", "Apache", "Неизвестный веб-сервер"},
      {"php", "apache; x", "Неизвестный веб-сервер"},
      {"static", "apache", "", WebBackend::none},
      {"static", "iis", "", WebBackend::none},
      {"proxy", "openlitespeed", "", WebBackend::none},
  };
  for (const auto& c : cases) {
    SiteIn f = form("example.com");
    f.Mode = c.mode;
    f.Backend = c.backend;
    // Proxy mode without an address is refused, which would hide the back end result this row is
    // after.
    if (c.mode == "proxy") f.ProxyTo = "http://127.0.0.1:3000";
    std::vector<std::string> aliases;
    auto r = normalizeForm(f, aliases);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.mode << " " << c.backend << ": " << r.error().text;
      EXPECT_EQ(r->Backend, c.want) << c.mode << " " << c.backend;
    } else {
      ASSERT_FALSE(r) << c.mode << " " << c.backend;
      EXPECT_EQ(r.error().text, c.err);
    }
  }
}

TEST(SitesModel, NumbersAndShortTexts) {
  // A size outside 1 to 10240 becomes the default 64 and is not clamped to the nearest limit:
  // 10241 gives 64, not 10240.
  for (auto [in, want] : std::vector<std::pair<int64_t, int64_t>>{
           {0, 64}, {-5, 64}, {1, 1}, {10240, 10240}, {10241, 64}, {20000, 64}})
    EXPECT_EQ(normMaxBody(in), want) << in;

  for (const auto& ok : {"index.php", "index.html index.htm", "start_page.php", "a-b.html"})
    EXPECT_EQ(normIndex(ok), ok);
  // A bad index list silently becomes the default, with no error returned. "a b" is a valid list
  // of two names, so a semicolon is added to make it hostile; a tab or line feed between names is
  // refused as it stands.
  for (const auto& v : hostile)
    if (v != ".." && v != std::string(300, 'a'))  // plain names, harmless in "index"
      EXPECT_EQ(normIndex(v == "a b" ? "a b;" : v), kDefaultIndex) << v;
  EXPECT_EQ(normIndex(""), kDefaultIndex);
  EXPECT_EQ(normIndex("index.php\nlocation"), kDefaultIndex);

  // Empty is accepted, otherwise a number with one unit letter: 9999 still passes and 10000 does
  // not. Unlike the index, a bad value is an error the caller has to handle.
  for (const auto& ok : {"", "30d", "1h", "9999y", "12m"}) EXPECT_TRUE(normExpires(ok)) << ok;
  for (const std::string bad :
       {"30", "30 d", "30days", "d", "10000d", "30d;", "30d\n", "$x", "30д", "-1d", "1w", "max"}) {
    auto r = normExpires(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text, "Срок кэша статики вида 30d");
  }

  // Matching is exact, and an unknown value turns the redirect off without an error.
  EXPECT_EQ(normWWW("to_www"), WWWMode::toWWW);
  EXPECT_EQ(normWWW("from_www"), WWWMode::fromWWW);
  EXPECT_EQ(normWWW(""), WWWMode::none);
  EXPECT_EQ(normWWW("TO_WWW"), WWWMode::none);
  EXPECT_EQ(normWWW("to_www;"), WWWMode::none);
}

TEST(SitesModel, UserNames) {
  // The last name is exactly 32 characters, the longest accepted; the 33-character one below is
  // refused.
  for (const std::string& ok :
       std::vector<std::string>{"a", "shop", "shop_2", "a" + std::string(31, 'b')})
    EXPECT_TRUE(validUserName(ok)) << ok;
  // The last name ends in Cyrillic letters that look Latin, so the check must not accept letters
  // beyond ASCII.
  std::vector<std::string> bad = {
      "", "Shop", "2shop", "_shop", "shop-1", "shop.x", std::string(33, 'a'), "shор"};
  // The hostile list is used here without exceptions, since a user name allows neither dots,
  // blanks, Cyrillic nor 300 letters.
  bad.insert(bad.end(), hostile.begin(), hostile.end());
  for (const auto& b : bad) EXPECT_FALSE(validUserName(b)) << b;
}

TEST(SitesModel, RootsThatWouldBreakConfiguration) {
  // True means refused. Letters outside ASCII are allowed in a root, unlike in a user name.
  for (const auto& ok : {"/var/www/u/data/www/example.com", "/var/www/u/data/www/a-b_c.d/пример"})
    EXPECT_FALSE(rootUnsafe(ok)) << ok;
  for (const auto& bad :
       {"/var/www/u/a b", "/var/www/u/a;b", "/var/www/u/a{b", "/var/www/u/a}b", "/var/www/u/a\"b",
        "/var/www/u/a'b", "/var/www/u/a\nb", "/var/www/u/a\rb", "/var/www/u/a\tb",
        "/var/www/u/$host", "/var/www/u/a#b", "/var/www/u/a\\b", "/var/www/u/a\vb",
        "/var/www/u/a\fb", "/var/www/u/a\x1b", "/var/www/u/a\x7f"})
    EXPECT_TRUE(rootUnsafe(bad)) << bad;
  // The length keeps the NUL byte: 11 characters up to the last slash, then "a", the NUL and "b"
  // make 14. A plain literal would be cut to "/var/www/u/a", an ordinary path.
  EXPECT_TRUE(rootUnsafe(std::string("/var/www/u/a\0b", 14)));

  // Refused in the form, before anything is created, with the OpenLiteSpeed wording for that
  // back end and the general one for the others.
  std::vector<std::string> aliases;
  SiteIn f = form("example.com");
  f.Root = "data/www/x; include /etc/passwd";
  auto r = normalizeForm(f, aliases);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, kRootUnsafeMsg);
  f.Backend = "openlitespeed";
  r = normalizeForm(f, aliases);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, kOLSRootMsg);
  // The form still names OpenLiteSpeed, but a static site has no back end, so the general message
  // is expected: the wording follows the back end that would take effect, not the one typed in.
  f.Mode = "static";
  r = normalizeForm(f, aliases);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, kRootUnsafeMsg);
}

TEST(SitesModel, UserNameFromDomain) {
  struct Case {
    const char* domain;
    const char* base;
  };
  for (const Case& c : std::vector<Case>{
           {"example.com", "example"},
           {"www.shop.example.com", "shop"},
           {"my-shop.com", "myshop"},
           {"1c.example.com", "u1c"},
           {"xn--e1afmkfd.xn--p1ai", "site"},
           {"www.xn--e1afmkfd.xn--p1ai", "site"},
           {"averyveryverylongsitename.com", "averyveryverylon"},
           {"localhost", "localhost"},
           {"123456789012345678.com", "u123456789012345"},
       })
    EXPECT_EQ(userBase(c.domain), c.base) << c.domain;

  std::vector<std::string> taken = {"site", "site2", "site3"};
  auto isTaken = [&](const std::string& n) {
    return std::find(taken.begin(), taken.end(), n) != taken.end();
  };
  // Numbering starts at 2, so with "site", "site2" and "site3" taken the next is "site4". A free
  // base is returned without a number.
  EXPECT_EQ(firstFreeUser("site", isTaken), "site4");
  EXPECT_EQ(firstFreeUser("shop", isTaken), "shop");
}

TEST(SitesModel, Email) {
  EXPECT_TRUE(validEmail("admin@example.com"));
  for (const auto& bad : {"", "admin", "admin@", "a b@example.com", "a@b@example.com", "a@example"})
    EXPECT_FALSE(validEmail(bad)) << bad;
  // The address is certbot's "-m" value: never an option, never a control byte.
  EXPECT_TRUE(validEmail("a-b@example.com"));
  // Strings and not literals, so that the NUL survives: "admin", the NUL and "@example.com" make
  // 18 bytes. A \x escape swallows every hex digit after it, so the character following one must
  // not be a hex digit; the "m" after \x01 ends it.
  for (const std::string& bad :
       std::vector<std::string>{"-admin@example.com", "--staging@example.com",
                                "ad\vmin@example.com", "admin@exa\x01mple.com",
                                "admin@example.com\x7f", std::string("admin\0@example.com", 18)})
    EXPECT_FALSE(validEmail(bad)) << bad;
}

TEST(SitesModel, SystemAccounts) {
  struct Case {
    std::string out;
    std::optional<int64_t> uid;
  };
  // The number is read from "uid=" up to the bracket, leaving the gid and groups aside. Output
  // without a number there gives no value, which must stay distinct from 0, root's uid.
  for (const auto& c : std::vector<Case>{
           {"uid=0(root) gid=0(root) groups=0(root)", 0},
           {"uid=33(www-data) gid=33(www-data) groups=33(www-data)", 33},
           {"uid=1001(shop) gid=1001(shop) groups=1001(shop),33(www-data)", 1001},
           {"uid=65534(nobody) gid=65534(nogroup) groups=65534(nogroup)", 65534},
           {"", std::nullopt},
           {"id: 'x': no such user", std::nullopt},
           {"uid=(x)", std::nullopt},
       })
    EXPECT_EQ(uidFromId(c.out), c.uid) << c.out;
  // The boundary lies between 999 and 1000, with 65534 (nobody) counted as a system account
  // despite being above it.
  for (int64_t uid : {0, 1, 33, 999, 65534}) EXPECT_TRUE(systemUid(uid)) << uid;
  for (int64_t uid : {1000, 1001, 60000}) EXPECT_FALSE(systemUid(uid)) << uid;
}

// Every setting the form and the record share arrives in the record; what is not the form's to
// set stays as the record had it. The form here sets every shared setting to a value other than
// its default, so a setting added to both and forgotten on the way fails one check or the other.
TEST(SitesModel, ApplyFormCarriesEverySharedSetting) {
  SiteForm f;
  f.Domain = "form.test";
  f.User = "formuser";
  f.Root = "/var/www/formuser/elsewhere";
  // normalizeForm would drop Apache from a proxy site. The pair is used here because applyForm is
  // expected to copy each setting as given, without applying the mode rules again.
  f.Mode = SiteMode::proxy;
  f.Backend = WebBackend::apache;
  f.PHP = "8.2";
  f.Index = "index.html";
  f.RedirectHTTPS = true;
  f.WWWRedirect = WWWMode::toWWW;
  f.Gzip = true;
  f.StaticExpires = "30d";
  f.MaxBody = 128;
  f.ProxyTo = "http://127.0.0.1:3000";
  f.TryIndex = true;
  f.SSL = "form.test";
  f.AutoSSL = true;

  Site site;
  // Domain, User and Root differ from the form's values on purpose; equal ones could not show
  // whether applyForm had overwritten them.
  site.Domain = "kept.test";
  site.User = "kept";
  site.Root = "/var/www/kept/data/www/kept.test";
  site.Created = Time::fromUnix(1700000000);
  site.Suspended = true;
  const Site before = site;
  applyForm(site, f, {"www.kept.test"});

  // The aliases reach applyForm as a separate argument, so they are checked apart from the walk
  // over the form's fields.
  EXPECT_EQ(site.Aliases, (std::vector<std::string>{"www.kept.test"}));
  const std::set<std::string> notTheForms = {"Domain", "User", "Root"};
  const SiteForm defaults;
  int shared = 0;
  // Pairs each public member of SiteForm with each one of Site, and compares those that agree in
  // both type and name.
  boost::mp11::mp_for_each<
      boost::describe::describe_members<SiteForm, boost::describe::mod_public>>([&](auto fm) {
    boost::mp11::mp_for_each<boost::describe::describe_members<Site, boost::describe::mod_public>>(
        [&](auto sm) {
          // The type test has to happen at compile time, because comparing members of unrelated
          // types would not build. Names are compared at run time inside it, and a return there
          // just moves on to the next pair.
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(f.*fm.pointer)>,
                                       std::remove_cvref_t<decltype(site.*sm.pointer)>>) {
            if (std::string_view(fm.name) != sm.name) return;
            ++shared;
            if (notTheForms.contains(fm.name)) {
              EXPECT_EQ(site.*sm.pointer, before.*sm.pointer) << fm.name;
              return;
            }
            // A field left at its default would pass the next check even if applyForm never copied
            // it, as the new record would hold the same default. This makes such a field fail
            // until it is given a value above.
            EXPECT_NE(f.*fm.pointer, defaults.*fm.pointer) << fm.name << ": set it above";
            EXPECT_EQ(site.*sm.pointer, f.*fm.pointer) << fm.name;
          }
        });
  });
  // Sixteen is the number of form fields set above. A field whose type changes on one side also
  // drops out of the walk silently, and this count is what catches it. Raise it when a shared
  // setting is added.
  EXPECT_GE(shared, 16);  // the walk found the fields (a rename on one side drops a pair)
  EXPECT_EQ(site.Created, before.Created);
  EXPECT_TRUE(site.Suspended);
}
