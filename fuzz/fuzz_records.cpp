// The JSON reader of records: the whole state file through the described mapping, and back.
#include "core/json.h"
#include "core/state.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  zv::State s;
  if (!zv::decodeInto(in, s)) return 0;
  // What was read is written and read again to the same text: a restart loses nothing.
  std::string once = zv::encodeFile(zv::toJSON(s));
  zv::State back;
  auto st = zv::decodeInto(once, back);
  zvfuzz::check(bool(st), "the written state reads back", st ? once : st.error().text);
  std::string twice = zv::encodeFile(zv::toJSON(back));
  zvfuzz::check(once == twice, "the written state is stable", once);
  (void)zv::encodeAPI(zv::toJSON(s));
  return 0;
}
