// The rules of a zone and its records, the serial scheme and the small text helpers of the DNS
// code. Pure: nothing here runs a command, or touches a file.
#pragma once
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "core/error.h"
#include "core/state.h"
#include "core/timeutil.h"

namespace zv {

// What each record type takes, in the order the console offers the types (the order of their
// names in core/state.h): whether its record carries a priority (written before the value),
// and its place in the zone file, where the NS records come first.
struct DNSTypeRule {
  DNSType type;
  bool priority;
  int zoneRank;
};
inline constexpr std::array<DNSTypeRule, 8> kDNSTypeRules = {{
    {DNSType::A, false, 1},
    {DNSType::AAAA, false, 2},
    {DNSType::CNAME, false, 3},
    {DNSType::MX, true, 4},
    {DNSType::TXT, false, 5},
    {DNSType::NS, false, 0},
    {DNSType::SRV, true, 6},
    {DNSType::CAA, false, 7},
}};
const DNSTypeRule& dnsTypeRule(DNSType type);

// A record as a request sends it: its type is text (any case) until it is checked.
struct RecordIn {
  std::string ID;
  std::string Name;
  std::string Type;
  int64_t TTL = 0;
  int64_t Prio = 0;
  std::string Value;
};
BOOST_DESCRIBE_STRUCT(RecordIn, (), (ID, Name, Type, TTL, Prio, Value))
// The issuer domain new zones allow in their CAA record.
inline constexpr const char* kCAAIssuer = "letsencrypt.org";

// Trims the name and the value, upper-cases the type, makes an empty name "@", then checks the
// record and gives it with its type; the first rule broken is the user error. `zone` is the
// zone's ASCII name: absolute owner names must lie inside it. The input stays normalised
// whether it passes or not.
Result<DNSRecord> validateRecord(RecordIn& r, std::string_view zone);

// Blank-separated fields (the value of an SRV record).
std::vector<std::string_view> valueFields(std::string_view s);
// A name-server list as typed: commas become blanks, then split on white space.
std::vector<std::string> splitNameservers(std::string_view text);
// Whether a host name of a name-server list is well formed and has an inner dot.
bool validNameserver(std::string_view host);
// An e-mail the SOA record can carry (no zone-file syntax in either part).
bool validZoneEmail(std::string_view email);

// YYYYMMDD00 of a local date.
uint32_t serialBase(const LocalTm& local);
// The base of today when the old serial is below it, else old + 1 (32 bits).
uint32_t nextSerial(uint32_t old, uint32_t base);
uint32_t nextSerial(uint32_t old);  // with the local date of Time::now()

// The character-strings of a TXT value: a pre-quoted value as it stands, else pieces of 250
// bytes, each escaped and quoted, joined by blanks.
std::string txtQuote(std::string_view text);

// "@" or "" -> "<zone>."; a name ending with a dot stays; anything else gets ".<zone>.".
std::string absoluteName(std::string_view value, std::string_view zone);
// The SOA mailbox of an e-mail (without the final dot): first "@" becomes a dot, dots of the
// local part escaped; empty -> "hostmaster.<zone>".
std::string soaMailbox(std::string_view email, std::string_view zone);

// The last n lines of the trimmed text joined with " / ".
std::string lastLines(std::string_view text, size_t n);

// The address new A/AAAA records point to: the first public IPv4 address of the set, else a
// private one, else "". IPv6 and loopback addresses are never chosen.
std::string defaultIP(const std::set<std::string>& ips);
bool isIPv4(std::string_view s);
bool isIPv6(std::string_view s);  // an IPv6 address that is not an IPv4 one in mapped form

}  // namespace zv
