// DNS records as the console sends them: validateRecord, then the zone file BIND reads.
#include "core/names.h"
#include "dns/model.h"
#include "dns/render.h"
#include "fuzz.h"

namespace {

// Outside quoted strings a zone file line may hold no parenthesis (it would join lines) and no
// semicolon (the rest would be a comment); a quoted string must end on its line.
bool oneRecordLine(std::string_view line) {
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        quoted = false;
      continue;
    }
    if (c == '"')
      quoted = true;
    else if (c == '(' || c == ')' || c == ';')
      return false;
  }
  return !quoted;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = zvfuzz::fields(data, size, 6);
  std::string zone = "example.com";
  if (!f[0].empty()) {
    auto z = zv::toASCII(f[0]);
    if (z) zone = *z;
  }
  zv::RecordIn r{.ID = "r1", .Name = f[1], .Type = f[2], .Value = f[3]};
  r.TTL = f[4].empty() ? 0 : int64_t(std::hash<std::string>{}(f[4]) % 100000);
  r.Prio = f[5].empty() ? 0 : int64_t(std::hash<std::string>{}(f[5]) % 70000);
  auto checked = zv::validateRecord(r, zone);
  if (!checked) return 0;
  zv::DNSZone z{.Name = zone,
                .Serial = 2026101500,
                .Email = "admin@" + zone,
                .TTL = 3600,
                .Records = {*checked}};
  std::string text = zv::renderZone(z);
  // Header, $TTL, SOA and exactly one line for the record: nothing a value holds starts a line.
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  zvfuzz::check(lines == 4 && text.back() == '\n', "one line per record", text);
  zvfuzz::check(text.find('\r') == std::string::npos && text.find('\0') == std::string::npos,
                "no carriage return or NUL in a zone", text);
  std::string_view last(text);
  last.remove_suffix(1);
  last = last.substr(last.rfind('\n') + 1);
  zvfuzz::check(oneRecordLine(last), "the record line opens no group or comment", last);
  return 0;
}
