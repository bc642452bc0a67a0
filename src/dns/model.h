// The rules of a zone and its records, the serial scheme and the small text helpers of the DNS
// code. Pure: nothing here runs a command, or touches a file.
#pragma once
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/state.h"
#include "core/timeutil.h"

namespace zv {

// The supported record types, in the order the console offers them.
inline constexpr std::array<std::string_view, 8> kRecordTypes = {"A",   "AAAA", "CNAME", "MX",
                                                                 "TXT", "NS",   "SRV",   "CAA"};
// The issuer domain new zones allow in their CAA record.
inline constexpr const char* kCAAIssuer = "letsencrypt.org";

// Trims the name and the value, upper-cases the type, makes an empty name "@", then checks the
// record; the first rule broken is the user error. `zone` is the zone's ASCII name: absolute
// owner names must lie inside it. The record stays normalised whether it passes or not.
Status validateRecord(DNSRecord& r, std::string_view zone);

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
