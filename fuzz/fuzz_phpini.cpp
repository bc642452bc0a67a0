// The php.ini reader and editor: any file text, any values the console sends.
#include "core/names.h"
#include "fuzz.h"
#include "php/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = zvfuzz::fields(data, size, 4);
  const std::string& text = f[0];
  auto before = zv::iniValues(text);
  zvfuzz::check(before.size() == zv::phpIniKeys.size(), "every key and only those", text);
  // Up to three values, each for a key the input picks.
  std::map<std::string, std::string> values;
  for (size_t i = 1; i < 4; ++i)
    if (!f[i].empty())
      values[zv::phpIniKeys[size_t(uint8_t(f[i][0])) % zv::phpIniKeys.size()]] = f[i].substr(1);
  std::string after = zv::iniApply(text, values);
  auto read = zv::iniValues(after);
  for (const auto& [k, v] : values) {
    if (zv::hasControl(v)) {
      zvfuzz::check(read[k] == before[k], "a refused value changes nothing", k);
      continue;
    }
    // What was written is what PHP (and the console) reads back.
    zvfuzz::check(read[k] == zv::trim(v), "a written value reads back", k + " = " + v);
  }
  for (const auto& k : zv::phpIniKeys)
    if (!values.count(k)) zvfuzz::check(read[k] == before[k], "other keys keep their value", k);
  return 0;
}
