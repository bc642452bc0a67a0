// The journal object of an action: which record a request was about, printed the way the
// journal has always shown it.
#include <charconv>
#include <cstdlib>
#include <map>

#include "api/api.h"

namespace zv {

namespace {

// Numbers print the way the journal has always shown them: the shortest form that reads
// back, with an exponent from 1e+06 up and below 1e-04.
std::string shortFloat(double d) {
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  auto e = s.find('e');
  int exp = e == std::string::npos ? 0 : std::atoi(s.c_str() + e + 1);
  if (exp < -4 || exp >= 6) return s;
  auto fx = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fx.ptr);
}

void printValue(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      out += "<nil>";
      break;
    case json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case json::kind::int64:
      out += shortFloat(double(v.get_int64()));
      break;
    case json::kind::uint64:
      out += shortFloat(double(v.get_uint64()));
      break;
    case json::kind::double_:
      out += shortFloat(v.get_double());
      break;
    case json::kind::string:
      out += v.get_string();
      break;
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ' ';
        first = false;
        printValue(out, e);
      }
      out += ']';
      break;
    }
    case json::kind::object: {
      std::map<std::string_view, const json::value*> sorted;
      for (const auto& kv : v.get_object()) sorted[kv.key()] = &kv.value();
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : sorted) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        printValue(out, *e);
      }
      out += ']';
      break;
    }
  }
}

}  // namespace

std::string objectOf(std::string_view body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return "";
  for (const char* key : {"domain", "name", "path", "id", "version", "user"}) {
    const json::value* f = v.get_object().if_contains(key);
    if (!f) continue;
    std::string out;
    printValue(out, *f);
    if (out.size() > 120) out.resize(120);
    return out;
  }
  return "";
}

}  // namespace zv
