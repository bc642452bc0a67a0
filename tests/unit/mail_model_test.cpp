/*
 * Pins the rules that decide which addresses, mail states, passwords and paths are accepted, with
 * the exact error text for most refusals. The larger tests are tables of cases run through one
 * loop; in the address and state tables an empty err means that the input is accepted. State cases
 * start from a fresh modelSample(), which is valid, and then change it, so the error points to the
 * rule under test. No case leaves anything behind for another, so their order is free.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/model.h"

using namespace zv;

namespace {

// The error for a malformed address or a bad part before the @. A bad domain after an acceptable
// name gives a different message that quotes the domain.
const std::string kAddrMsg =
    "Адрес вида name@example.com; имя — латиница, цифры, точка, +, - или _";
const std::string kModelHash = "{BLF-CRYPT}$2b$10$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234";

MailBox box(std::string address, bool enabled = true) {
  return MailBox{.Address = std::move(address), .Hash = kModelHash, .Enabled = enabled};
}

// A valid state that the cases below change by index: Domains[1] is the punycode domain, Boxes[1]
// the disabled box and Aliases[0] points at the enabled one. Reordering these lists would change
// what those cases test.
MailState modelSample() {
  MailState m;
  m.Ready = true;
  m.Hostname = "mail.example.com";
  m.UID = 5000;
  m.GID = 5000;
  m.Domains = {{"example.com", "PK"}, {"xn--e1afmkfd.xn--p1ai", "PK2"}};
  m.Boxes = {box("info@example.com"), box("off@example.com", false)};
  m.Aliases = {{"sales@example.com", "info@example.com"}};
  return m;
}

}  // namespace

TEST(MailModel, Addresses) {
  struct Case {
    std::string in, want, err;  // err empty: accepted as want
  };
  // The part before the @ may have at most 64 characters; these two strings sit on either side of
  // that limit.
  const std::string local64(64, 'a'), local65(65, 'a');
  // Accepted input comes back trimmed, in lower case and with a Cyrillic domain in punycode, while
  // a Cyrillic name before the @ is refused. The case with a zero byte passes its length, 15,
  // because a plain literal would end at that byte and leave just "a".
  const std::vector<Case> cases = {
      {"  Info@Example.COM ", "info@example.com", ""},
      {"a@example.com", "a@example.com", ""},
      {"first.last+tag_x-y@example.com", "first.last+tag_x-y@example.com", ""},
      {"Почта@Пример.РФ", "", kAddrMsg},
      {"info@Пример.РФ", "info@xn--e1afmkfd.xn--p1ai", ""},
      {local64 + "@example.com", local64 + "@example.com", ""},
      {local65 + "@example.com", "", kAddrMsg},
      {"a..b@example.com", "", kAddrMsg},
      {".a@example.com", "", kAddrMsg},
      {"a.@example.com", "", kAddrMsg},
      {"-a@example.com", "", kAddrMsg},
      {"a_@example.com", "", kAddrMsg},
      {"+a@example.com", "", kAddrMsg},
      {"a@b@example.com", "", kAddrMsg},
      {"example.com", "", kAddrMsg},
      {"@example.com", "", kAddrMsg},
      {"", "", kAddrMsg},
      // Whatever could add a line, a field or a second address to a table file.
      {"a b@example.com", "", kAddrMsg},
      {"a\n@example.com", "", kAddrMsg},
      {"a:b@example.com", "", kAddrMsg},
      {"a,b@example.com", "", kAddrMsg},
      {"a\"b@example.com", "", kAddrMsg},
      {std::string("a\0b@example.com", 15), "", kAddrMsg},
      {"a@exa mple.com", "", "Неверное имя домена: exa mple.com"},
      {"a@example.com\nb@example.com", "", kAddrMsg},
      {"a@example.com b", "", "Неверное имя домена: example.com b"},
      {"a@example.com:x", "", "Неверное имя домена: example.com:x"},
      {"a@", "", "Неверное имя домена: "},
      {"a@under_score.com", "", "Неверное имя домена: under_score.com"},
  };
  for (const auto& c : cases) {
    auto r = mailAddress(c.in);
    if (c.err.empty()) {
      // The message after an assertion is evaluated only when it fails, so error() is read only if
      // there is an error, and *r in the other branch only if there is a value.
      ASSERT_TRUE(r) << c.in << ": " << r.error().text;
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in << " -> " << *r;
      EXPECT_EQ(r.error().text, c.err) << c.in;
      EXPECT_TRUE(r.error().isUser());
    }
  }
}

TEST(MailModel, HomeAndKeyPaths) {
  EXPECT_EQ(mailHome("info@example.com"), "/var/vmail/zenivolta/example.com/info");
  EXPECT_EQ(dkimKeyPath("example.com"), "/etc/opendkim/zenivolta/keys/example.com.key");
}

TEST(MailModel, StateRules) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas cannot capture anything and work only on the state
    // they are given and on file constants.
    void (*change)(MailState&);
    std::string err;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"sample", [](MailState&) {}, ""},
      {"empty lists", [](MailState& m) { m.Domains.clear(), m.Boxes.clear(), m.Aliases.clear(); },
       ""},
      {"domain in capitals", [](MailState& m) { m.Domains[0].Name = "Example.com"; },
       "Неверный почтовый домен"},
      {"domain in Cyrillic", [](MailState& m) { m.Domains[1].Name = "пример.рф"; },
       "Неверный почтовый домен"},
      {"domain with a line feed",
       [](MailState& m) {
         // In the domains table each line is a name followed by OK, so this single name would add
         // x.com as a second entry.
         m.Domains.push_back({"evil.com\nx.com OK", ""});
       },
       "Неверный почтовый домен"},
      {"empty domain",
       [](MailState& m) {
         m.Domains.push_back({"", ""});
       },
       "Неверный почтовый домен"},
      // The domain rule comes before the alias rule.
      {"bad domain and bad alias",
       [](MailState& m) { m.Domains[0].Name = "A.com", m.Aliases[0].Target = "X"; },
       "Неверный почтовый домен"},
      {"alias address not normalised",
       [](MailState& m) { m.Aliases[0].Address = "Sales@example.com"; },
       "Неверный адрес псевдонима"},
      {"alias target with a second address",
       [](MailState& m) { m.Aliases[0].Target = "info@example.com other@example.com"; },
       "Неверный адрес псевдонима"},
      {"box not normalised", [](MailState& m) { m.Boxes[0].Address = " info@example.com"; },
       "Неверный адрес ящика"},
      {"box twice", [](MailState& m) { m.Boxes.push_back(box("info@example.com")); },
       "Адрес уже занят"},
      {"box in an unlisted domain", [](MailState& m) { m.Boxes.push_back(box("a@other.com")); },
       "Сначала добавьте почтовый домен"},
      {"hash with a field separator",
       [](MailState& m) { m.Boxes[0].Hash = kModelHash.substr(0, kModelHash.size() - 1) + ":"; },
       "Неверный хеш пароля ящика info@example.com"},
      {"hash with a line feed", [](MailState& m) { m.Boxes[0].Hash = kModelHash + "\nx:y"; },
       "Неверный хеш пароля ящика info@example.com"},
      {"plain hash", [](MailState& m) { m.Boxes[0].Hash = "{PLAIN}secret"; },
       "Неверный хеш пароля ящика info@example.com"},
      {"alias on a box address",
       [](MailState& m) {
         // The address belongs to the disabled box: disabling a box does not free its address.
         m.Aliases.push_back({"off@example.com", "info@example.com"});
       },
       "Адрес уже занят"},
      {"alias twice", [](MailState& m) { m.Aliases.push_back(m.Aliases[0]); }, "Адрес уже занят"},
      {"alias in an unlisted domain",
       [](MailState& m) {
         // The target is a valid box, so only the alias's own domain can cause the refusal.
         m.Aliases.push_back({"a@other.com", "info@example.com"});
       },
       "Сначала добавьте почтовый домен"},
      {"alias to a stranger", [](MailState& m) { m.Aliases[0].Target = "nobody@example.com"; },
       "Псевдоним должен указывать на существующий ящик панели"},
      {"alias to a disabled box", [](MailState& m) { m.Aliases[0].Target = "off@example.com"; },
       ""},
      {"root storage", [](MailState& m) { m.UID = 0; }, "Почта не может работать от root"},
      {"root group", [](MailState& m) { m.GID = 0; }, "Почта не может работать от root"},
  };
  for (const auto& c : cases) {
    MailState m = modelSample();
    c.change(m);
    auto st = checkMailState(m);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.what << ": " << st.error().text;
    } else {
      ASSERT_FALSE(st) << c.what;
      EXPECT_EQ(st.error().text, c.err) << c.what;
      EXPECT_TRUE(st.error().isUser()) << c.what;
    }
  }
}

// Changes the copy in three ways, by editing an element, adding one and clearing a list, and
// expects the source to keep its values each time.
TEST(MailModel, CloneSharesNothing) {
  MailState a = modelSample();
  MailState b = cloneMail(a);
  b.Boxes[0].Enabled = false;
  b.Domains.push_back({"x.com", ""});
  b.Aliases.clear();
  EXPECT_TRUE(a.Boxes[0].Enabled);
  EXPECT_EQ(a.Domains.size(), 2u);
  EXPECT_EQ(a.Aliases.size(), 1u);
}

TEST(MailModel, Passwords) {
  struct Case {
    std::string pass;
    bool ok;
  };
  // The limits count bytes, not letters, and 72 bytes is as much of a password as bcrypt uses.
  const std::string msg = "Пароль: от 12 до 72 байт";
  const std::vector<Case> cases = {
      {std::string(11, 'a'), false},
      {std::string(12, 'a'), true},
      {std::string(72, 'a'), true},
      {std::string(73, 'a'), false},
      {"пароль", true},  // six Cyrillic letters are twelve bytes
      {"парол", false},  // ten bytes
      {"", false},
  };
  for (const auto& c : cases) {
    auto st = checkMailPassword(c.pass);
    EXPECT_EQ(bool(st), c.ok) << c.pass.size();
    if (!st) {
      EXPECT_EQ(st.error().text, msg);
    }
  }
  // Fourteen bytes are within the limits, so only the zero byte can be the reason for the refusal.
  // The length is passed explicitly, as the literal would otherwise end after "abcdef".
  auto nul = checkMailPassword(std::string("abcdef\0ghijklm", 14));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().text, "Пароль не может содержать нулевой байт");
}

TEST(MailModel, SafePaths) {
  EXPECT_TRUE(safeMailPath("/etc/letsencrypt/live/mail.example.com/fullchain.pem"));
  EXPECT_TRUE(safeMailPath("/etc/nginx/zenivolta/ssl/my_cert-1.crt"));
  // These paths are written unquoted into the Postfix and Dovecot files, where a space, line feed,
  // comment sign or separator could cut the value short or start something new. A path that is
  // empty or relative is refused as well.
  for (const char* p :
       {"", "relative.crt", "/a b.crt", "/a\n.crt", "/a#b", "/a,b", "/a;b", "/a\"b"})
    EXPECT_FALSE(safeMailPath(p)) << p;
}
