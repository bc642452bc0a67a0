/*
 * Produces the text of BIND's files from zones and existing configuration, without reading or
 * writing a file. renderZone writes one zone, with renderValue completing each value;
 * renderZonesConf writes the list that names the zone files; editNamedConf and withInclude make
 * BIND's own configuration include that list. The validation in model.cpp is relied on, since
 * stored values go out with little further checking.
 */
#include "dns/render.h"

#include <algorithm>

#include <fmt/format.h>
#include <re2/re2.h>

#include "dns/model.h"

namespace zv {

namespace {

std::string renderValue(const DNSRecord& r, std::string_view zone) {
  switch (r.Type) {
    case DNSType::CNAME:
    case DNSType::NS:
      return absoluteName(r.Value, zone);
    case DNSType::MX:
      return fmt::format("{} {}", r.Prio, absoluteName(r.Value, zone));
    case DNSType::TXT:
      return txtQuote(r.Value);
    case DNSType::SRV: {
      auto f = valueFields(r.Value);
      // A value that does not split into three parts is written as stored, without a priority.
      if (f.size() != 3) return r.Value;
      return fmt::format("{} {} {} {}", r.Prio, f[0], f[1], absoluteName(f[2], zone));
    }
    case DNSType::A:
    case DNSType::AAAA:
    case DNSType::CAA:
      break;
  }
  return r.Value;
}

}  // namespace

// The options path is empty for the rhel family, where setupBind edits the main file and does not
// use it.
BindLayout bindLayout(OSFamily family) {
  if (family == OSFamily::rhel)
    return {"/var/named/zenivolta", "/etc/named/zenivolta-zones.conf",
            "/etc/named.conf",      "",
            {"bind", "bind-utils"}, "root:named"};
  return {"/etc/bind/zenivolta",        "/etc/bind/zenivolta-zones.conf",
          "/etc/bind/named.conf.local", "/etc/bind/named.conf.options",
          {"bind9", "bind9-utils"},     "root:bind"};
}

std::string renderZone(const DNSZone& zone) {
  const std::string& name = zone.Name;
  // Stands as the SOA primary only when the zone has no NS record at its top; otherwise the first
  // such record is taken.
  std::string primary = "ns1." + name + ".";
  for (const auto& r : zone.Records)
    if (r.Type == DNSType::NS && (r.Name == "@" || r.Name.empty())) {
      primary = absoluteName(r.Value, name);
      break;
    }

  std::string out = fmt::format("; ZENIVOLTA: зона {}. Файл перезаписывается панелью.\n", name);
  out += fmt::format("$TTL {}\n", zone.TTL);
  // The numbers are, in SOA order, serial, refresh, retry, expire and the negative-caching time.
  out += fmt::format("@\tIN\tSOA\t{} {}. ( {} 3600 900 1209600 300 )\n", primary,
                     soaMailbox(zone.Email, name), zone.Serial);

  std::vector<const DNSRecord*> sorted;
  sorted.reserve(zone.Records.size());
  for (const auto& r : zone.Records) sorted.push_back(&r);
  // Sorts pointers, so the zone's own record order stays untouched; the stable sort keeps that
  // order within each type.
  std::stable_sort(sorted.begin(), sorted.end(), [](const DNSRecord* a, const DNSRecord* b) {
    return dnsTypeRule(a->Type).zoneRank < dnsTypeRule(b->Type).zoneRank;
  });
  for (const DNSRecord* r : sorted) {
    out += r->Name.empty() ? "@" : r->Name;
    out += '\t';
    // A blank field makes the record take the $TTL above.
    if (r->TTL > 0) out += std::to_string(r->TTL);
    out += "\tIN\t";
    out += enumString(r->Type);
    out += '\t';
    out += renderValue(*r, name);
    out += '\n';
  }
  return out;
}

std::string renderZonesConf(const std::vector<DNSZone>& zones, std::string_view zoneDir) {
  std::vector<std::string_view> names;
  for (const auto& z : zones) names.push_back(z.Name);
  // Sorting makes the text independent of the order of zones in the state.
  std::sort(names.begin(), names.end());
  std::string out = "// ZENIVOLTA: список зон. Файл перезаписывается панелью.\n";
  for (auto n : names)
    out += fmt::format(
        "zone \"{0}\" {{\n    type master;\n    file \"{1}/{0}.db\";\n    allow-transfer {{ none; "
        "}};\n}};\n",
        n, zoneDir);
  return out;
}

// Anyone may query the zones served here, but recursive lookups are answered only for the machine
// itself.
const std::string kBindOptions =
    "// ZENIVOLTA\n"
    "options {\n"
    "\tdirectory \"/var/cache/bind\";\n"
    "\tdnssec-validation auto;\n"
    "\tlisten-on { any; };\n"
    "\tlisten-on-v6 { any; };\n"
    "\tallow-query { any; };\n"
    "\tallow-recursion { localhost; };\n"
    "\tallow-transfer { none; };\n"
    "\tversion \"unknown\";\n"
    "};\n";

std::string editNamedConf(std::string text, std::string_view zonesConf) {
  static const RE2 listen(R"(listen-on port 53 \{[^}]*\};)");
  static const RE2 listen6(R"(listen-on-v6 port 53 \{[^}]*\};)");
  static const RE2 query(R"(allow-query\s*\{[^}]*\};)");
  static const RE2 recursion(R"(allow-recursion\s*\{)");
  RE2::GlobalReplace(&text, listen, "listen-on port 53 { any; };");
  RE2::GlobalReplace(&text, listen6, "listen-on-v6 port 53 { any; };");
  // The recursion limit rides on the allow-query line, once: a second run finds it there.
  const bool hasRecursion = RE2::PartialMatch(text, recursion);
  // Running this on its own output changes nothing: the recursion line is found, so only the
  // allow-query line is rewritten, to the same text.
  RE2::GlobalReplace(&text, query,
                     hasRecursion ? "allow-query     { any; };"
                                  : "allow-query     { any; };\n\tallow-recursion { localhost; };");
  return withInclude(std::move(text), zonesConf);
}

std::string withInclude(std::string text, std::string_view zonesConf) {
  // Any mention of the path counts as the include being there. The unchanged text is how setupBind
  // knows it need not write the file.
  if (text.find(zonesConf) != std::string::npos) return text;
  return text + "\ninclude \"" + std::string(zonesConf) + "\";\n";
}

}  // namespace zv
