// The DNS actions of the console. Every change goes through changeZones: validate, change the
// zone in the state under stateMu, write and load it through applyZone, and only then save; a
// refused zone or a state that cannot be written puts the state and the files back.
#include <algorithm>

#include "api/api.h"
#include "core/find.h"
#include "core/locks.h"
#include "core/names.h"
#include "core/os.h"
#include "dns/apply.h"
#include "dns/dns.h"
#include "dns/model.h"
#include "dns/render.h"
#include "dns/resolve.h"

namespace zv {

namespace {

struct NameIn {
  std::string Name;
};
// Boost.Describe sees only the members listed here, so a new field must be added to the list as
// well; the same holds for the structs below.
BOOST_DESCRIBE_STRUCT(NameIn, (), (Name))

struct ZoneCreateIn {
  // As typed, possibly in Unicode; dnsZoneCreate converts it with toASCII before naming the zone
  // to changeZones.
  std::string Name;
  std::string IP;
  std::string NS;
  bool Mail = false;
};
BOOST_DESCRIBE_STRUCT(ZoneCreateIn, (), (Name, IP, NS, Mail))

struct RecordSaveIn {
  std::string Zone;
  RecordIn Record;
};
BOOST_DESCRIBE_STRUCT(RecordSaveIn, (), (Zone, Record))

struct RecordDeleteIn {
  std::string Zone;
  std::vector<std::string> IDs;
};
BOOST_DESCRIBE_STRUCT(RecordDeleteIn, (), (Zone, IDs))

struct ZoneSettingsIn {
  std::string Name;
  std::string Email;
  // The default lies below the minimum of 60 that dnsZoneSettings accepts, so a request has to set
  // it.
  int64_t TTL = 0;
};
BOOST_DESCRIBE_STRUCT(ZoneSettingsIn, (), (Name, Email, TTL))

struct DNSSettingsIn {
  std::string Nameservers;
  bool Mail = false;
};
BOOST_DESCRIBE_STRUCT(DNSSettingsIn, (), (Nameservers, Mail))

DNSZone* findZone(const std::string& name) {
  // The pointer leads into state.DNSZones: use it only under stateMu and not after a zone is added
  // or removed.
  return find(state.DNSZones, &DNSZone::Name, name);
}

// One bad name refuses the whole list. The names come back without a final dot being added;
// dnsSettings does that for itself.
Result<std::vector<std::string>> nameserverList(const std::string& text) {
  auto list = splitNameservers(text);
  for (const auto& ns : list)
    if (!validNameserver(ns)) return userErr("Неверный NS: {}", ns);
  return list;
}

// The zone's "@" NS hosts, absolute and without the final dot.
std::vector<std::string> apexNameservers(const DNSZone& z) {
  std::vector<std::string> out;
  for (const auto& r : z.Records)
    if (r.Type == DNSType::NS && (r.Name == "@" || r.Name.empty())) {
      // In the zone example.com the value "ns1" becomes "ns1.example.com." and, without its last
      // character, "ns1.example.com".
      std::string host = absoluteName(r.Value, z.Name);
      host.pop_back();
      out.push_back(std::move(host));
    }
  return out;
}

Result<json::value> dnsList(Req&) {
  std::vector<DNSZone> zones;
  json::object settings;
  {
    std::scoped_lock lk(stateMu);
    // Copied so that the name conversion and the service checks below run with the lock released.
    zones = state.DNSZones;
    settings["nameservers"] = json::value_from(state.Settings.DNSNameservers);
    settings["mail"] = state.Settings.DNSMail;
  }
  std::vector<std::pair<std::string, json::object>> rows;
  for (const auto& z : zones) {
    std::string uni = toUnicode(z.Name);
    rows.emplace_back(uni, json::object{{"name", z.Name},
                                        {"unicode", uni},
                                        {"records", z.Records.size()},
                                        {"serial", z.Serial},
                                        {"ns", json::value_from(apexNameservers(z))},
                                        {"created", toJSON(z.Created)}});
  }
  // Sorted by the Unicode form the console shows, not by the ASCII name in the state; the
  // comparison is by bytes.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  json::array out;
  for (auto& [k, row] : rows) out.emplace_back(std::move(row));
  return json::value(json::object{{"rows", std::move(out)},
                                  {"installed", bindInstalled()},
                                  {"active", serviceActive("named")},
                                  {"ip", serverDefaultIP()},
                                  {"settings", std::move(settings)}});
}

// Compares the NS hosts written in the zone with those a DNS lookup returns. Both sides are
// brought to lower case without a final dot, because the comparison is of plain text while DNS
// ignores case.
Result<json::value> dnsDelegation(Req& r) {
  NameIn in;
  if (auto st = r.Bind(in); !st) return std::unexpected(st.error());
  std::vector<std::string> want;
  {
    // Only the zone's own hosts are read under the lock; the lookup may be slow and runs after it
    // is released.
    std::scoped_lock lk(stateMu);
    const DNSZone* z = findZone(in.Name);
    if (!z) return userErr("Зона не найдена");
    for (auto& h : apexNameservers(*z)) want.push_back(lowerASCII(h));
  }
  auto found = lookupNS(in.Name);
  std::vector<std::string> got;
  // A failed lookup is not an error for the caller: the list stays empty and the answer says ok
  // false.
  if (found)
    for (auto h : *found) {
      if (h.ends_with('.')) h.pop_back();
      got.push_back(lowerASCII(h));
    }
  // binary_search below needs sorted input.
  std::sort(got.begin(), got.end());
  // Each host of the zone must be found, but extra ones do no harm: wanting ns1 and ns2, an answer
  // of ns1, ns2, ns3 passes and ns1 alone does not.
  bool ok = found && !got.empty() && std::all_of(want.begin(), want.end(), [&](const auto& h) {
              return std::binary_search(got.begin(), got.end(), h);
            });
  return json::value(
      json::object{{"ok", ok}, {"got", json::value_from(got)}, {"want", json::value_from(want)}});
}

Result<json::value> dnsZoneCreate(Req& r) {
  ZoneCreateIn in;
  if (auto st = r.Bind(in); !st) return std::unexpected(st.error());
  auto ns = nameserverList(in.NS);
  if (!ns) return std::unexpected(ns.error());
  auto name = toASCII(in.Name);
  if (!name) return std::unexpected(name.error());
  DNSZone made;
  auto st = changeZones(*name, [&]() -> Status {
    // An empty list in the request falls back to the saved nameservers. They are read inside the
    // callback because they belong to the state.
    if (ns->empty()) *ns = state.Settings.DNSNameservers;
    auto z = newZone(in.Name, in.IP, *ns, in.Mail);
    if (!z) return std::unexpected(z.error());
    state.DNSZones.push_back(std::move(*z));
    // Works on the zone already in the list, not on the local one, which has been moved from.
    if (auto a = applyZone(state.DNSZones.back()); !a) return a;
    // Copied after applyZone, so the reply shows the zone as it was applied and needs no access to
    // the state later.
    made = state.DNSZones.back();
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return toJSON(made);
}

Result<json::value> dnsZoneDelete(Req& r) {
  NameIn in;
  if (auto st = r.Bind(in); !st) return std::unexpected(st.error());
  // Unlike the other zone changes, this one takes stateMu itself and leaves the work to removeZone
  // instead of changeZones.
  std::scoped_lock lk(stateMu);
  if (auto st = removeZone(in.Name); !st) return std::unexpected(st.error());
  return ok();
}

Result<json::value> dnsZoneGet(Req& r) {
  NameIn in;
  if (auto st = r.Bind(in); !st) return std::unexpected(st.error());
  // Held until the reply is built, because z points into the state and both toJSON and renderZone
  // read it.
  std::scoped_lock lk(stateMu);
  const DNSZone* z = findZone(in.Name);
  if (!z) return userErr("Зона не найдена");
  // The console keeps no copy of the types or their rules: it offers them in this order, asks
  // for a priority where one is written, and lists the records in the zone file's order.
  json::array types, prioTypes, zoneOrder;
  std::array<DNSType, kDNSTypeRules.size()> ranked;
  for (const auto& rule : kDNSTypeRules) {
    types.emplace_back(enumString(rule.type));
    if (rule.priority) prioTypes.emplace_back(enumString(rule.type));
    // The rank is used as an index, so the ranks in the table must run from 0 to its size less one
    // without repeats: a larger one would write past the array, a repeated one would leave a slot
    // unset.
    ranked[rule.zoneRank] = rule.type;
  }
  for (auto t : ranked) zoneOrder.emplace_back(enumString(t));
  return json::value(json::object{{"zone", toJSON(*z)},
                                  {"text", renderZone(*z)},
                                  {"types", std::move(types)},
                                  {"prio_types", std::move(prioTypes)},
                                  {"zone_order", std::move(zoneOrder)}});
}

Result<json::value> dnsRecordSave(Req& r) {
  RecordSaveIn in;
  if (auto st = r.Bind(in); !st) return std::unexpected(st.error());
  // Needs nothing from the state, so a bad record is refused before any zone is touched. From here
  // on the checked record is used, not the one in the request.
  auto checked = validateRecord(in.Record, in.Zone);
  if (!checked) return std::unexpected(checked.error());
  DNSRecord rec = std::move(*checked);

  auto st = changeZones(in.Zone, [&]() -> Status {
    DNSZone* z = findZone(in.Zone);
    if (!z) return userErr("Зона не найдена");
    // A CNAME must be the only record of its name. The record's own ID is left out of the
    // comparison, so an existing CNAME can be edited; a new record has an empty ID and is compared
    // with all of them.
    if (rec.Type == DNSType::CNAME)
      for (const auto& o : z->Records)
        if (o.Name == rec.Name && o.ID != rec.ID)
          return userErr("CNAME нельзя совмещать с другими записями того же имени ({} {})", o.Name,
                         enumString(o.Type));
    // The ID decides between editing and adding: a known one is replaced in place, an unknown one
    // is refused, and an empty one means a new record.
    if (!rec.ID.empty()) {
      bool found = false;
      for (auto& o : z->Records)
        if (o.ID == rec.ID) o = rec, found = true;
      if (!found) return userErr("Запись не найдена");
    } else {
      // Set on the captured record, so the reply carries the new ID and the console can edit or
      // delete the record by it.
      rec.ID = randToken(5);
      z->Records.push_back(rec);
    }
    return applyZone(*z);
  });
  if (!st) return std::unexpected(st.error());
  return toJSON(rec);
}

Result<json::value> dnsRecordDelete(Req& r) {
  RecordDeleteIn in;
  if (auto st = r.Bind(in); !st) return std::unexpected(st.error());
  auto st = changeZones(in.Zone, [&]() -> Status {
    DNSZone* z = findZone(in.Zone);
    if (!z) return userErr("Зона не найдена");
    // IDs that match no record are ignored; the zone is applied even if nothing was removed.
    std::erase_if(z->Records, [&](const DNSRecord& rec) {
      return std::find(in.IDs.begin(), in.IDs.end(), rec.ID) != in.IDs.end();
    });
    return applyZone(*z);
  });
  if (!st) return std::unexpected(st.error());
  return ok();
}

Result<json::value> dnsZoneSettings(Req& r) {
  ZoneSettingsIn in;
  if (auto st = r.Bind(in); !st) return std::unexpected(st.error());
  in.Email = trim(in.Email);
  // An empty address is accepted and stored as such.
  if (!in.Email.empty() && !validZoneEmail(in.Email)) return userErr("Неверный e-mail");
  // Seconds, from one minute to seven days, both ends included: 60 passes and 59 does not.
  if (in.TTL < 60 || in.TTL > 604800) return userErr("TTL от 60 до 604800");
  auto st = changeZones(in.Name, [&]() -> Status {
    DNSZone* z = findZone(in.Name);
    if (!z) return userErr("Зона не найдена");
    z->Email = in.Email;
    z->TTL = in.TTL;
    return applyZone(*z);
  });
  if (!st) return std::unexpected(st.error());
  return ok();
}

Result<json::value> dnsSettings(Req& r) {
  DNSSettingsIn in;
  if (auto st = r.Bind(in); !st) return std::unexpected(st.error());
  auto ns = nameserverList(in.Nameservers);
  if (!ns) return std::unexpected(ns.error());
  // Leaves exactly one final dot whether or not it was typed. In a zone file the dot marks a full
  // name; without it the zone's own name would be appended.
  for (auto& h : *ns) {
    while (h.ends_with('.')) h.pop_back();
    h += '.';
  }
  // Zones that exist already are not touched, so changeState is enough and there are no files to
  // restore, hence the empty Undo. The saved nameservers are used by dnsZoneCreate; the mail
  // setting is handed back by dnsList, while creation goes by the request's own flag.
  auto st = changeState([&]() -> Result<Undo> {
    state.Settings.DNSNameservers = std::move(*ns);
    state.Settings.DNSMail = in.Mail;
    return Undo{};
  });
  if (!st) return std::unexpected(st.error());
  return ok();
}

Result<json::value> dnsInstall(Req&) {
  if (auto st = setupBind(); !st) return std::unexpected(st.error());
  return ok();
}

}  // namespace

void registerDNS() {
  // The second text is empty for the three actions that only read and filled in for those that
  // change something; keep to that when adding one.
  registerActions({
      {"dns.list", "", dnsList},
      {"dns.delegation", "", dnsDelegation},
      {"dns.zone.create", "DNS: создание зоны", dnsZoneCreate},
      {"dns.zone.delete", "DNS: удаление зоны", dnsZoneDelete},
      {"dns.zone.get", "", dnsZoneGet},
      {"dns.record.save", "DNS: запись", dnsRecordSave},
      {"dns.record.delete", "DNS: удаление записи", dnsRecordDelete},
      {"dns.zone.settings", "DNS: параметры зоны", dnsZoneSettings},
      {"dns.settings", "DNS: настройки", dnsSettings},
      {"dns.install", "DNS: установка BIND", dnsInstall},
  });
}

}  // namespace zv
