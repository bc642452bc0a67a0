/*
 * Pins the JSON forms that the panel's records take and the text form of its timestamps. Records
 * pass through toJSON and then encodeFile for the indented state file or encodeAPI for compact
 * output; loadStateText and decodeInto read text back into typed fields. The tests fix key names
 * and their order, byte-identical saving of existing state files, and which enum strings and
 * numbers are refused. The Time tests depend on the process-wide TZ variable, so they set a zone
 * before formatting local time.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>

#include "core/journal.h"
#include "core/json.h"
#include "core/state.h"
#include "support/files.h"

using namespace zv;
using zv::testing_files::slurp;

namespace {

// Walks the public members that Boost.Describe knows for T and converts each name with snakeKey,
// so the result follows the order in which the members are described. No object of T is needed,
// since only the descriptors are visited.
template <class T>
std::vector<std::string> keysOf() {
  std::vector<std::string> keys;
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
      [&](auto D) { keys.push_back(snakeKey(D.name)); });
  return keys;
}

using Keys = std::vector<std::string>;

// The C library keeps the zone it has already parsed, so tzset has to follow setenv for the new
// value to count. POSIX zone strings count hours west of Greenwich, which is why "MSK-3" formats
// as +03:00 and "EST5" as -05:00.
void setTZ(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

}  // namespace

// These lists are compared element by element, so renaming, adding, removing or moving a described
// member fails here. Such a change also alters saved files: a renamed key would no longer match
// the old one on reading, and unknown keys are ignored without an error.
TEST(JSON, EveryRecordHasTheDocumentedKeysInOrder) {
  EXPECT_EQ(keysOf<State>(), (Keys{"mail", "users", "sites", "dbs", "db_servers", "dns_zones",
                                   "ftp", "cron", "certs", "backups", "notices", "settings"}));
  EXPECT_EQ(keysOf<Settings>(),
            (Keys{"admin_user", "admin_hash", "email", "backup_daily", "backup_keep", "backup_hour",
                  "default_php", "backup_target", "dns_nameservers", "dns_mail", "backup_ftp",
                  "disk_warn", "pma_secret", "panel_domain", "panel_cert", "repos", "session_days",
                  "proxy_key"}));
  EXPECT_EQ(keysOf<Repos>(),
            (Keys{"sury", "sury_key", "sury_ppa", "epel", "remi", "ip_echo", "docker_ce",
                  "pma_site", "pma_sha256", "ols_repo", "ols_key", "ols_key_fingerprint"}));
  EXPECT_EQ(keysOf<BackupFTP>(), (Keys{"host", "port", "user", "pass", "dir", "tls"}));
  EXPECT_EQ(keysOf<MailState>(), (Keys{"ready", "hostname", "certificate", "dovecot24", "uid",
                                       "gid", "domains", "boxes", "aliases"}));
  EXPECT_EQ(keysOf<MailDomain>(), (Keys{"name", "public_key"}));
  EXPECT_EQ(keysOf<MailBox>(), (Keys{"address", "hash", "enabled", "created"}));
  EXPECT_EQ(keysOf<MailAlias>(), (Keys{"address", "target"}));
  EXPECT_EQ(keysOf<SiteUser>(), (Keys{"name", "home", "created"}));
  EXPECT_EQ(keysOf<Site>(),
            (Keys{"domain", "aliases", "user", "root", "php", "index", "ssl", "redirect_https",
                  "www_redirect", "gzip", "static_expires", "max_body", "mode", "backend",
                  "proxy_to", "try_index", "auto_ssl", "suspended", "created"}));
  EXPECT_EQ(keysOf<DB>(), (Keys{"name", "user", "owner", "site", "server", "created"}));
  EXPECT_EQ(keysOf<DBServer>(),
            (Keys{"name", "type", "version", "port", "root_pass", "created", "status", "error"}));
  EXPECT_EQ(keysOf<DNSZone>(), (Keys{"name", "serial", "email", "ttl", "records", "created"}));
  EXPECT_EQ(keysOf<DNSRecord>(), (Keys{"id", "name", "type", "ttl", "prio", "value"}));
  EXPECT_EQ(keysOf<FTPUser>(), (Keys{"name", "owner", "home", "created"}));
  EXPECT_EQ(keysOf<CronJob>(),
            (Keys{"id", "user", "schedule", "command", "comment", "enabled", "mail", "created"}));
  EXPECT_EQ(keysOf<Cert>(), (Keys{"name", "type", "domains", "expires", "issuer", "crt", "key",
                                  "email", "created", "last_err"}));
  EXPECT_EQ(keysOf<Backup>(), (Keys{"id", "file", "site", "kind", "size", "created", "auto",
                                    "local", "remote", "sha256", "checked", "check_err"}));
  EXPECT_EQ(keysOf<Notice>(), (Keys{"id", "time", "level", "text", "read", "key"}));
  EXPECT_EQ(keysOf<OpEntry>(),
            (Keys{"time", "user", "ip", "action", "object", "status", "error", "ms"}));
  EXPECT_EQ(keysOf<VisitEntry>(), (Keys{"time", "user", "ip", "ua", "ok", "kind", "count"}));
}

// A run of capitals is one word, and its last capital starts the next word when lower-case letters
// follow: "HTTPSPort" splits into "https" and "port". The plural in "IDs" is the exception and
// stays "ids", and a digit starts no new word, so "Php8x" stays "php8x".
TEST(JSON, SnakeKeyWordBoundaries) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {{"IDs", "ids"},
               {"HTTPSPort", "https_port"},
               {"A", "a"},
               {"Status", "status"},
               {"myURL", "my_url"},
               {"Php8x", "php8x"},
               {"PHPVersions", "php_versions"}};
  for (auto& c : cases) EXPECT_EQ(snakeKey(c.in), c.want) << c.in;
}

TEST(JSON, FileFormIndentsOneBlankAndKeepsEmptyContainersShort) {
  MailState m;
  m.Hostname = "mail.example.com";
  m.UID = 5000;
  m.Aliases = {MailAlias{"a@example.com", "b@example.com"}};
  // Each nesting level adds one blank. The empty vectors of a record are written as null, whereas
  // an empty array that is already a JSON value, as in the second check, stays [].
  EXPECT_EQ(encodeFile(toJSON(m)),
            "{\n"
            " \"ready\": false,\n"
            " \"hostname\": \"mail.example.com\",\n"
            " \"certificate\": \"\",\n"
            " \"dovecot24\": false,\n"
            " \"uid\": 5000,\n"
            " \"gid\": 0,\n"
            " \"domains\": null,\n"
            " \"boxes\": null,\n"
            " \"aliases\": [\n"
            "  {\n"
            "   \"address\": \"a@example.com\",\n"
            "   \"target\": \"b@example.com\"\n"
            "  }\n"
            " ]\n"
            "}");
  EXPECT_EQ(encodeFile(json::parse(R"({"a":[],"b":{},"c":[1,{}]})")),
            "{\n \"a\": [],\n \"b\": {},\n \"c\": [\n  1,\n  {}\n ]\n}");
}

TEST(JSON, StateRoundTripsThroughTheFileForm) {
  State s;
  Site site;
  site.Domain = "xn--e1afmkfd.xn--p1ai";
  site.Aliases = {"www.xn--e1afmkfd.xn--p1ai"};
  site.MaxBody = 64;
  // A fraction of 120000000 ns is written in the trimmed form ".12", so the comparison below also
  // shows that the missing digits are restored as trailing zeros on reading.
  site.Created = Time::fromUnix(1765700000, 120000000);
  s.Sites.push_back(site);
  // The serial is the largest uint32_t value, which a signed 32-bit step on the way would spoil.
  // The empty Created stands for the zero time and has to come back as zero.
  s.DNSZones.push_back(DNSZone{"example.com", 4294967295u, "admin@example.com", 3600, {}, {}});
  s.Settings.AdminUser = "root <x>";
  auto back = loadStateText(encodeFile(toJSON(s)));
  ASSERT_TRUE(back) << back.error().text;
  ASSERT_EQ(back->Sites.size(), 1u);
  EXPECT_EQ(back->Sites[0].Aliases, site.Aliases);
  EXPECT_EQ(back->Sites[0].Created, site.Created);
  EXPECT_EQ(back->Sites[0].MaxBody, 64);
  // The empty user list went out as null, so this also checks that null is accepted for a list.
  EXPECT_TRUE(back->Users.empty());
  EXPECT_EQ(back->DNSZones[0].Serial, 4294967295u);
  EXPECT_TRUE(back->DNSZones[0].Created.isZero());
  EXPECT_EQ(back->Settings.AdminUser, "root <x>");
}

// A state file written by the panel before closed sets became enums (demo seed with a notice
// of every level and certificates of every type) loads and saves to the same bytes.
TEST(JSON, AStateFileFromBeforeTheEnumsSavesByteIdentical) {
  const std::string text =
      slurp(std::string(ZV_TESTS_DIR) + "/unit/fixtures/state-before-enums.json");
  ASSERT_FALSE(text.empty());
  auto s = loadStateText(text);
  ASSERT_TRUE(s) << s.error().text;
  // Comparing whole texts covers key order, indentation, number form and the choice between null,
  // an empty string and a left-out key. A new member that is always written would change these
  // bytes too.
  EXPECT_EQ(encodeFile(toJSON(*s)), text);
}

// The same for a file written while the site redirects, database servers, DNS record types,
// backup kinds and the backup target were still text: every value of those sets (the empty
// ones included) reads as its enum and writes back as it was.
TEST(JSON, AStateFileWithEveryClosedSetSavesByteIdentical) {
  const std::string text =
      slurp(std::string(ZV_TESTS_DIR) + "/unit/fixtures/state-closed-sets.json");
  ASSERT_FALSE(text.empty());
  auto s = loadStateText(text);
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(encodeFile(toJSON(*s)), text);

  // The checks below go by position, so the order of sites, servers, records and backups in the
  // fixture is part of the test.
  EXPECT_EQ(s->Sites[0].WWWRedirect, WWWMode::toWWW);
  EXPECT_EQ(s->Sites[1].WWWRedirect, WWWMode::fromWWW);
  EXPECT_EQ(s->Sites[2].WWWRedirect, WWWMode::none);
  ASSERT_EQ(s->DBServers.size(), 3u);
  EXPECT_EQ(s->DBServers[0].Type, DBType::mysql);
  EXPECT_EQ(s->DBServers[0].Status, DBServerStatus::active);
  EXPECT_EQ(s->DBServers[1].Type, DBType::mariadb);
  EXPECT_EQ(s->DBServers[1].Status, DBServerStatus::installing);
  EXPECT_EQ(s->DBServers[2].Status, DBServerStatus::error);
  std::vector<DNSType> types;
  for (const auto& r : s->DNSZones.at(0).Records) types.push_back(r.Type);
  using enum DNSType;
  EXPECT_EQ(types, (std::vector<DNSType>{NS, A, A, AAAA, CNAME, MX, TXT, SRV, CAA}));
  std::vector<BackupKind> kinds;
  for (const auto& b : s->Backups) kinds.push_back(b.Kind);
  EXPECT_EQ(kinds, (std::vector<BackupKind>{BackupKind::full, BackupKind::full, BackupKind::files,
                                            BackupKind::db}));
  EXPECT_EQ(s->Settings.BackupTarget, BackupTarget::ftp);

  // The empty target of a state that never chose one stays empty, not "local".
  auto before = loadStateText(R"({"settings":{"backup_target":""}})");
  ASSERT_TRUE(before);
  // Unset has to be a value of its own: if the empty string were read as the local target, the
  // next save would write "local" and change a setting nobody chose.
  EXPECT_EQ(before->Settings.BackupTarget, BackupTarget::unset);
  EXPECT_NE(encodeFile(toJSON(*before)).find(R"("backup_target": "")"), std::string::npos);
}

// A value outside a closed set is no silent default: the state file does not load.
TEST(JSON, AStateFileWithAnUnknownClosedSetValueIsRefused) {
  // Each text breaks one field in an otherwise readable state. The record type "a" is refused
  // although "A" is valid: values are compared with case, unlike keys.
  for (const std::string bad : {
           R"({"dns_zones":[{"name":"example.com","records":[{"type":"PTR"}]}]})",
           R"({"dns_zones":[{"name":"example.com","records":[{"type":"a"}]}]})",
           R"({"sites":[{"domain":"example.com","www_redirect":"both"}]})",
           R"({"db_servers":[{"name":"x","type":"postgres"}]})",
           R"({"db_servers":[{"name":"x","type":"mysql","status":"starting"}]})",
           R"({"settings":{"backup_target":"cloud"}})",
       })
    EXPECT_FALSE(loadStateText(bad)) << bad;
}

// The error text starts with the key, so a caller can tell which field was bad. An unknown string
// and a value of the wrong type give different messages, while null is accepted and leaves the
// level at info.
TEST(JSON, ClosedSetsReadOnlyTheirOwnStrings) {
  struct Case {
    std::string json, err;  // err empty: accepted
    NoticeLevel want = NoticeLevel::info;
  } cases[] = {
      {R"({"level":"warn"})", "", NoticeLevel::warn},
      {R"({"level":"error"})", "", NoticeLevel::error},
      {R"({"level":null})", "", NoticeLevel::info},
      {R"({"level":"warning"})", "level: неизвестное значение: warning"},
      {R"({"level":"WARN"})", "level: неизвестное значение: WARN"},
      {R"({"level":2})", "level: ожидалась строка"},
  };
  for (const auto& c : cases) {
    Notice n;
    auto st = decodeInto(c.json, n);
    EXPECT_EQ(st ? "" : st.error().text, c.err) << c.json;
    if (st) EXPECT_EQ(n.Level, c.want) << c.json;
  }
  for (auto l : {NoticeLevel::info, NoticeLevel::warn, NoticeLevel::error}) {
    Notice n;
    n.Level = l;
    Notice back;
    ASSERT_TRUE(fromJSON(toJSON(n), back));
    EXPECT_EQ(back.Level, l);
  }
}

// Decoding works on top of the object passed in: a key that is absent leaves its field alone, so
// Email survives. A key that is present with null is different and empties the name server list.
TEST(JSON, ReadingMatchesKeysWithoutCaseKeepsMissingAndIgnoresUnknown) {
  Settings s;
  s.BackupHour = 3;
  s.Email = "keep@example.com";
  s.DNSNameservers = {"ns1.example.com"};
  auto st = decodeInto(R"({"Backup_Hour": 5, "ADMIN_USER": "boss", "unknown": [1,2],
                           "dns_nameservers": null, "backup_ftp": {"HOST": "h", "port": 21}})",
                       s);
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_EQ(s.BackupHour, 5);
  EXPECT_EQ(s.AdminUser, "boss");
  EXPECT_EQ(s.Email, "keep@example.com");
  EXPECT_TRUE(s.DNSNameservers.empty());
  EXPECT_EQ(s.BackupFTP.Host, "h");
  EXPECT_EQ(s.BackupFTP.Port, 21);

  Settings bad;
  EXPECT_FALSE(decodeInto(R"({"backup_hour": "3"})", bad));
  // The closing brace is missing here, so this one fails as malformed JSON, while the one before
  // fails because a string is no integer.
  EXPECT_FALSE(decodeInto(R"({"backup_hour": 3)", bad));
}

// Leaving out is a property of single keys and not of empty values in general: status and error
// vanish when empty, but root_pass is written even as an empty string.
TEST(JSON, OmitEmptyKeysOnlyWhenEmpty) {
  DBServer d;
  d.Name = "db1";
  auto o = toJSON(d).as_object();
  EXPECT_FALSE(o.contains("status"));
  EXPECT_FALSE(o.contains("error"));
  EXPECT_TRUE(o.contains("root_pass"));
  d.Status = DBServerStatus::installing;
  d.Error = "boom";
  o = toJSON(d).as_object();
  EXPECT_EQ(o.at("status"), "installing");
  EXPECT_EQ(o.at("error"), "boom");
}

TEST(JSON, APIFormIsCompactEscapesHTMLAndRepairsBadUTF8) {
  json::object o;
  o["t"] = "<a href=\"x\">&</a>";
  o["ru"] = "Привет";
  o["n"] = 1.5;
  EXPECT_EQ(encodeAPI(o),
            R"({"t":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","ru":"Привет","n":1.5})");
  std::string bad = "ok\xff\xfe\n\x01";
  std::string enc = encodeAPI(json::value(bad));
  EXPECT_EQ(enc, R"("ok\ufffd\ufffd\n\u0001")");
  EXPECT_NO_THROW(json::parse(enc));
}

// A number is read into an integer field only when the field holds it exactly: no wrapping into
// a narrower field, no fraction dropped, and a double far out of range is refused before any
// conversion (which would be undefined). A refused number leaves the field as it was.
TEST(JSON, IntegerFieldsTakeOnlyNumbersTheyHold) {
  struct Case {
    std::string serial, ttl;  // the JSON numbers for a uint32_t and an int64_t field
    bool ok;
    // Both wanted values default to 7, the value the fields hold before decoding; rows that must
    // fail leave them out.
    uint32_t wantSerial = 7;
    int64_t wantTTL = 7;
  } cases[] = {
      {"4294967295", "9223372036854775807", true, 4294967295u, INT64_MAX},
      {"4294967295.0", "-9.2233720368547758e18", true, 4294967295u, INT64_MIN},
      {"3.0", "-1", true, 3, -1},
      {"4294967296", "1", false},
      {"4294967296.0", "1", false},
      {"-1", "1", false},
      {"18446744073709551615", "1", false},
      {"1", "9223372036854775808", false},
      {"1", "9.2233720368547758e18", false},
      {"1e300", "1", false},
      {"1", "-1e300", false},
      {"3.5", "1", false},
  };
  for (const auto& c : cases) {
    // The starting 7 is what makes an untouched field visible. In the row "4294967296" the value
    // is one past the uint32_t range; wrapping would store 0 and not leave the 7.
    DNSZone z{.Serial = 7, .TTL = 7};
    std::string text = "{\"serial\": " + c.serial + ", \"ttl\": " + c.ttl + "}";
    auto st = decodeInto(text, z);
    EXPECT_EQ(bool(st), c.ok) << text;
    // Each failing row has one bad number. When the TTL text is "1" the serial is the bad one,
    // otherwise the TTL is, and just that field is checked for its old value.
    if (c.ok) {
      EXPECT_EQ(z.Serial, c.wantSerial) << text;
      EXPECT_EQ(z.TTL, c.wantTTL) << text;
    } else {
      // the refused field is untouched (the serial is the bad one when the TTL is "1")
      EXPECT_EQ(c.ttl == "1" ? z.Serial : uint32_t(z.TTL), 7u) << text;
    }
  }
}

// A double with no fraction is written without ".0", so 100.0 becomes "100", and very large or
// small values take an exponent. The largest uint64_t is written digit for digit, which a detour
// through double would round.
TEST(JSON, NumbersWriteInTheirShortForm) {
  struct {
    json::value v;
    const char* want;
  } cases[] = {{json::value(100.0), "100"},
               {json::value(0.25), "0.25"},
               {json::value(1e21), "1e+21"},
               {json::value(1e-7), "1e-7"},
               {json::value(int64_t(-3)), "-3"},
               {json::value(uint64_t(18446744073709551615u)), "18446744073709551615"}};
  for (auto& c : cases) EXPECT_EQ(encodeAPI(c.v), c.want);
}

TEST(Time, FormatsInTheLocalZoneWithTrimmedNanoseconds) {
  setTZ("MSK-3");
  EXPECT_EQ(formatRFC3339(Time::fromUnix(1, 120000000)), "1970-01-01T03:00:01.12+03:00");
  // The zero time prints in UTC although the zone is still MSK-3, so its text is the same on
  // machines in different zones.
  EXPECT_EQ(formatRFC3339(Time{}), "0001-01-01T00:00:00Z");
  setTZ("EST5");
  // The instant is 08:13:20 UTC, five hours ahead of the expected local time. One nanosecond needs
  // all nine fraction digits, as just trailing zeros are trimmed.
  EXPECT_EQ(formatRFC3339(Time::fromUnix(1765700000, 1)), "2025-12-14T03:13:20.000000001-05:00");
  setTZ("UTC0");
  EXPECT_EQ(formatRFC3339(Time::fromUnix(951782400)), "2000-02-29T00:00:00Z");
  EXPECT_EQ(formatRFC3339UTC(Time::fromUnix(-1)), "1969-12-31T23:59:59Z");
}

// Reading subtracts the offset, so 05:44:07 at +03:00 becomes 02:44:07 UTC and midnight at -02:30
// becomes 02:30 UTC. The refused texts include impossible dates and hours, a missing zone, a dot
// without digits, an offset without a colon and trailing characters.
TEST(Time, ParsesAnyOffsetAndRefusesNonsense) {
  auto t = parseRFC3339("2026-12-14T05:44:07.123456789+03:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(formatRFC3339UTC(*t), "2026-12-14T02:44:07.123456789Z");
  auto z = parseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(z);
  EXPECT_TRUE(z->isZero());
  auto neg = parseRFC3339("2026-01-01T00:00:00-02:30");
  ASSERT_TRUE(neg);
  EXPECT_EQ(formatRFC3339UTC(*neg), "2026-01-01T02:30:00Z");
  for (const char* bad :
       {"", "2026-02-30T00:00:00Z", "2025-02-29T00:00:00Z", "2026-12-14 05:44:07Z",
        "2026-12-14T05:44:07", "2026-12-14T05:44:07.Z", "2026-12-14T25:00:00Z",
        "2026-12-14T05:44:07+0300", "2026-12-14T05:44:07Zjunk"})
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
  EXPECT_TRUE(parseRFC3339("2024-02-29T00:00:00Z"));
}
