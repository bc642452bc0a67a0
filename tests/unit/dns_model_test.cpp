/*
 * Checks the rules between user input and stored DNS data: record validation, zone serials, TXT
 * quoting, name and mailbox conversion, and the choice of a default address. The validation test
 * runs the fixture's shared table against the zone example.com, while the other tests state their
 * inputs inline. validateRecord both rewrites the request it is given and returns a record or an
 * error, so the tests look at the two results separately. No test leaves state behind for another.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns/model.h"
#include "dns_fixture.h"

using namespace zv;
using namespace zvtest;

// Every message, and the order in which the rules are tried: a record breaking two rules gets
// the message of the earlier one.
TEST(DNSModel, ValidateRecordMessagesInOrder) {
  // Each row is copied because validateRecord changes the record in place. The accepted row with
  // type "a" holds "A" after the call, which is why the type comparison below matches.
  for (auto c : validationCases()) {
    // Built before the call, so a failure shows the text as the table has it and not the trimmed
    // form.
    const std::string label = c.r.Name + " " + c.r.Type + " " + c.r.Value;
    auto st = validateRecord(c.r, "example.com");
    if (c.err.empty()) {
      EXPECT_TRUE(st) << label << ": " << (st ? "" : st.error().text);
      if (st) EXPECT_EQ(enumString(st->Type), c.r.Type) << label;
    } else if (st)
      ADD_FAILURE() << label << ": passed, want " << c.err;
    else {
      EXPECT_EQ(st.error().text, c.err) << label;
      EXPECT_TRUE(st.error().isUser()) << label;
    }
  }
}

TEST(DNSModel, ValidateRecordNormalisesEvenWhenRefused) {
  RecordIn r = input("  ", "a", "  192.0.2.1 \t");
  auto ok = validateRecord(r, "example.com");
  ASSERT_TRUE(ok);
  EXPECT_EQ(r.Name, "@");
  EXPECT_EQ(r.Type, "A");
  EXPECT_EQ(r.Value, "192.0.2.1");
  EXPECT_EQ(ok->Name, "@");
  EXPECT_EQ(ok->Type, DNSType::A);
  EXPECT_EQ(ok->Value, "192.0.2.1");

  // The semicolon gets the value refused, but the caller's record must still come back trimmed and
  // upper-cased.
  RecordIn bad = input(" www ", "cname", " x;y ");
  EXPECT_FALSE(validateRecord(bad, "example.com"));
  EXPECT_EQ(bad.Name, "www");
  EXPECT_EQ(bad.Type, "CNAME");
  EXPECT_EQ(bad.Value, "x;y");
}

TEST(DNSModel, Serials) {
  // Year, month and day are followed by two digits for the day's counter: 2026 * 1000000 + 12 *
  // 10000 + 14 * 100 = 2026121400. Months count from 1 and the time of day has no effect.
  EXPECT_EQ(serialBase(LocalTm{2026, 12, 14, 23, 59, 59}), 2026121400u);
  EXPECT_EQ(serialBase(LocalTm{2026, 1, 2, 0, 0, 0}), 2026010200u);
  const uint32_t base = 2026121400;
  EXPECT_EQ(nextSerial(0, base), base);           // a new zone
  EXPECT_EQ(nextSerial(2026121399, base), base);  // yesterday's 99th change
  EXPECT_EQ(nextSerial(base, base), base + 1);    // second change of the day
  EXPECT_EQ(nextSerial(base + 1, base), base + 2);
  EXPECT_EQ(nextSerial(2026121500, base), 2026121501u);  // ran into tomorrow: counts on
  // A serial at or above the base grows by one even when it wraps to 0; taking the larger of old +
  // 1 and base would give base here.
  EXPECT_EQ(nextSerial(4294967295u, base), 0u);          // 32-bit arithmetic
}

TEST(DNSModel, TxtQuote) {
  EXPECT_EQ(txtQuote("v=spf1 a mx ~all"), "\"v=spf1 a mx ~all\"");
  EXPECT_EQ(txtQuote(""), "\"\"");
  EXPECT_EQ(txtQuote("  padded "), "\"padded\"");
  EXPECT_EQ(txtQuote(R"(say "hi" \o/)"), R"("say \"hi\" \\o/")");
  EXPECT_EQ(txtQuote("\"pre\" \"quoted\""), "\"pre\" \"quoted\"");

  // 600 bytes: 250 + 250 + 100, cut on bytes even inside a two-byte letter.
  std::string text = std::string(249, 'a') + "ж" + std::string(349, 'b');
  ASSERT_EQ(text.size(), 600u);
  std::string q = txtQuote(text);
  // The first piece is 249 letters plus the lead byte d0, the second is b6 plus 249 letters, and
  // 100 bytes remain.
  std::string want = "\"" + std::string(249, 'a') + "\xd0\" \"\xb6" + std::string(249, 'b') +
                     "\" \"" + std::string(100, 'b') + "\"";
  EXPECT_EQ(q, want);

  // Escapes are added after the cut, so a piece still carries 250 bytes of text.
  std::string quotes(300, '"');
  // Keeps the text from opening with a quote, as the already quoted value above does, which comes
  // back unescaped.
  quotes[0] = 'x';
  std::string qq = txtQuote(quotes);
  // Piece one is x and 249 escaped quotes, piece two the other 50: 501 + 1 + 102 = 604 bytes with
  // the space between.
  EXPECT_EQ(qq.size(), 1 + 1 + 249 * 2 + 1 + 1 + 1 + 50 * 2 + 1);
}

TEST(DNSModel, NamesMailboxesAndLines) {
  EXPECT_EQ(absoluteName("@", "example.com"), "example.com.");
  EXPECT_EQ(absoluteName("", "example.com"), "example.com.");
  EXPECT_EQ(absoluteName("mail", "example.com"), "mail.example.com.");
  EXPECT_EQ(absoluteName("mx.example.net.", "example.com"), "mx.example.net.");
  // Without a final dot a name is relative, even if it already ends in the zone's name.
  EXPECT_EQ(absoluteName("mail.example.com", "example.com"), "mail.example.com.example.com.");

  EXPECT_EQ(soaMailbox("", "example.com"), "hostmaster.example.com");
  EXPECT_EQ(soaMailbox("hostmaster@example.com", "example.com"), "hostmaster.example.com");
  EXPECT_EQ(soaMailbox("first.last@mail.example.com.", "example.com"),
            "first\\.last.mail.example.com");

  EXPECT_EQ(lastLines("  a\nb\nc\nd\ne\n\n", 3), "c / d / e");
  EXPECT_EQ(lastLines("only", 3), "only");
  EXPECT_EQ(lastLines("a\nb", 3), "a / b");

  EXPECT_EQ(splitNameservers("ns1.example.com,ns2.example.com"),
            (std::vector<std::string>{"ns1.example.com", "ns2.example.com"}));
  EXPECT_EQ(splitNameservers(" a.b ,\n c.d. "), (std::vector<std::string>{"a.b", "c.d."}));
  EXPECT_TRUE(splitNameservers(" , ").empty());
  EXPECT_TRUE(validNameserver("ns1.example.com."));
  EXPECT_TRUE(validNameserver("ns1.example.com"));
  // At least two labels are required, and a final dot does not count as a second one.
  EXPECT_FALSE(validNameserver("ns1"));
  EXPECT_FALSE(validNameserver("ns1."));
  EXPECT_FALSE(validNameserver("@"));
  EXPECT_FALSE(validNameserver("ns1.example.com;"));

  EXPECT_TRUE(validZoneEmail("first.last+dns@example.com"));
  EXPECT_FALSE(validZoneEmail("a;b@example.com"));
  EXPECT_FALSE(validZoneEmail("a(b@example.com"));
  EXPECT_FALSE(validZoneEmail("a\"b@example.com"));
  EXPECT_FALSE(validZoneEmail("a\\b@example.com"));
  EXPECT_FALSE(validZoneEmail("a@b@example.com"));
  EXPECT_FALSE(validZoneEmail("a@example"));
  // The local part becomes a single label of the SOA mailbox, and a DNS label holds at most 63
  // bytes.
  EXPECT_FALSE(validZoneEmail(std::string(64, 'a') + "@example.com"));
}

TEST(DNSModel, DefaultIP) {
  struct Case {
    std::set<std::string> ips;
    // Several addresses can rank equally, so a case lists each acceptable answer instead of fixing
    // a choice between them.
    std::set<std::string> want;  // any of these
  };
  const std::vector<Case> cases = {
      {{}, {""}},
      {{"2001:db8::1", "fe80::1"}, {""}},
      {{"127.0.0.1", "::1"}, {""}},
      {{"10.0.0.5", "2001:db8::1"}, {"10.0.0.5"}},
      {{"192.168.1.2", "203.0.113.7"}, {"203.0.113.7"}},
      {{"100.64.1.1", "169.254.3.4", "172.16.0.1"}, {"100.64.1.1", "169.254.3.4", "172.16.0.1"}},
      // just outside the private ranges: public
      {{"172.32.0.1", "10.0.0.1"}, {"172.32.0.1"}},
      {{"100.128.0.1", "192.168.0.1"}, {"100.128.0.1"}},
      {{"198.51.100.1", "203.0.113.9", "10.1.1.1"}, {"198.51.100.1", "203.0.113.9"}},
  };
  for (const auto& c : cases) {
    std::string got = defaultIP(c.ips);
    EXPECT_TRUE(c.want.contains(got)) << got;
  }
}
