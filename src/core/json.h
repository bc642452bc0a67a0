// One generic JSON mapping for every described record (BOOST_DESCRIBE_STRUCT):
//  - keys are the field names in lower snake case ("RedirectHTTPS" -> "redirect_https",
//    "DBs" -> "dbs"), written in field order;
//  - on input keys match without regard to case, unknown keys are ignored, a missing key
//    keeps the value from before, null lists read as empty;
//  - a record may list keys to leave out when empty: `static constexpr const char* omitEmpty[]`.
// Field types supported: std::string, bool, integers, double, Time, std::vector<T>,
// std::map<std::string,T>, boost::json::value, nested described records, and closed sets
// (enums) written as their strings.
#pragma once
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <boost/mp11.hpp>

#include "core/enums.h"
#include "core/error.h"
#include "core/timeutil.h"

namespace zv {

namespace json = boost::json;

// "RedirectHTTPS" -> "redirect_https"; an upper-case run followed by a lone "s" at the end
// of the name stays one word ("DBs" -> "dbs").
std::string snakeKey(std::string_view camel);

// Pretty form for files: one blank per level of indentation, keys in stored order.
std::string encodeFile(const json::value& v);
// Compact form for the API: <, > and & inside strings escaped as \u003c \u003e \u0026.
// Map keys (json::object built from std::map) come out sorted because toJSON sorts them.
std::string encodeAPI(const json::value& v);

template <class T>
json::value toJSON(const T& v);
template <class T>
Status fromJSON(const json::value& j, T& out);

// Decode text into a record, keeping fields whose keys are missing.
template <class T>
Status decodeInto(std::string_view text, T& out) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return fail(ec.message());
  return fromJSON(v, out);
}

namespace detail {
template <class T>
struct isVector : std::false_type {};
template <class T>
struct isVector<std::vector<T>> : std::true_type {};
template <class T>
struct isMap : std::false_type {};
template <class T>
struct isMap<std::map<std::string, T>> : std::true_type {};
template <class T>
constexpr bool described = boost::describe::has_describe_members<T>::value;

template <class T>
bool emptyValue(const T& v) {
  if constexpr (std::is_same_v<T, std::string>)
    return v.empty();
  else if constexpr (std::is_same_v<T, json::value>)
    return v.is_null();
  else if constexpr (std::is_same_v<T, bool>)
    return !v;
  else if constexpr (std::is_enum_v<T>)
    return enumString(v).empty();  // the member written as "" (a status "" is no status)
  else if constexpr (std::is_arithmetic_v<T>)
    return v == 0;
  else if constexpr (isVector<T>::value || isMap<T>::value)
    return v.empty();
  else if constexpr (std::is_same_v<T, Time>)
    return v.isZero();
  else
    return false;
}

template <class T>
bool omitted(std::string_view key) {
  if constexpr (requires { T::omitEmpty; }) {
    for (const char* k : T::omitEmpty)
      if (key == k) return true;
  }
  return false;
}
bool keyEquals(std::string_view a, std::string_view b);  // ASCII case-insensitive
}  // namespace detail

template <class T>
json::value toJSON(const T& v) {
  using namespace detail;
  if constexpr (std::is_same_v<T, json::value>)
    return v;
  else if constexpr (std::is_same_v<T, std::string>)
    return json::value(v);
  else if constexpr (std::is_same_v<T, bool>)
    return json::value(v);
  else if constexpr (std::is_enum_v<T>)
    return json::value(enumString(v));
  else if constexpr (std::is_integral_v<T>)
    return json::value(static_cast<std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>>(v));
  else if constexpr (std::is_floating_point_v<T>)
    return json::value(double(v));
  else if constexpr (std::is_same_v<T, Time>)
    return json::value(formatRFC3339(v));
  else if constexpr (isVector<T>::value) {
    if (v.empty()) return nullptr;  // a list that was never filled writes as null
    json::array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(toJSON(e));
    return a;
  } else if constexpr (isMap<T>::value) {
    json::object o;
    for (const auto& [k, e] : v) o[k] = toJSON(e);  // std::map: sorted
    return o;
  } else {
    static_assert(described<T>, "type is not described");
    json::object o;
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_any_access>>(
        [&](auto D) {
          std::string key = snakeKey(D.name);
          const auto& f = v.*D.pointer;
          if (omitted<T>(key) && emptyValue(f)) return;
          o[key] = toJSON(f);
        });
    return o;
  }
}

template <class T>
Status fromJSON(const json::value& j, T& out) {
  using namespace detail;
  if constexpr (std::is_same_v<T, json::value>) {
    out = j;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (j.is_null()) return {};
    if (!j.is_string()) return fail("ожидалась строка");
    out = std::string(j.get_string());
  } else if constexpr (std::is_same_v<T, bool>) {
    if (j.is_null()) return {};
    if (!j.is_bool()) return fail("ожидалось true или false");
    out = j.get_bool();
  } else if constexpr (std::is_enum_v<T>) {
    if (j.is_null()) return {};
    if (!j.is_string()) return fail("ожидалась строка");
    auto e = enumFrom<T>(j.get_string());
    // A set that older builds left open names what an unknown string read back means, so a
    // record written then still loads; requests check such fields as text themselves.
    if constexpr (requires { enumFallback(T{}); })
      if (!e) e = enumFallback(T{});
    if (!e) return fail("неизвестное значение: " + std::string(j.get_string()));
    out = *e;
  } else if constexpr (std::is_integral_v<T>) {
    if (j.is_null()) return {};
    // A number the field cannot hold is refused rather than wrapped (a serial of 2^32 is no 0);
    // a double is compared as a double first, since converting one out of range is undefined.
    bool fits;
    if (j.is_int64())
      fits = std::in_range<T>(j.get_int64());
    else if (j.is_uint64())
      fits = std::in_range<T>(j.get_uint64());
    else if (j.is_double()) {
      double d = j.get_double();
      if (d != std::trunc(d)) return fail("ожидалось целое число");  // NaN too
      fits = d >= double(std::numeric_limits<T>::min()) &&
             d < double(std::numeric_limits<T>::max()) + 1.0;
    } else
      return fail("ожидалось целое число");
    if (!fits) return fail("число вне допустимых пределов");
    if (j.is_int64())
      out = static_cast<T>(j.get_int64());
    else if (j.is_uint64())
      out = static_cast<T>(j.get_uint64());
    else
      out = static_cast<T>(j.get_double());
  } else if constexpr (std::is_floating_point_v<T>) {
    if (j.is_null()) return {};
    if (!j.is_number()) return fail("ожидалось число");
    out = static_cast<T>(j.to_number<double>());
  } else if constexpr (std::is_same_v<T, Time>) {
    if (j.is_null()) return {};
    if (!j.is_string()) return fail("ожидалось время");
    auto t = parseRFC3339(j.get_string());
    if (!t) return fail("неверное время: " + std::string(j.get_string()));
    out = *t;
  } else if constexpr (isVector<T>::value) {
    out.clear();
    if (j.is_null()) return {};
    if (!j.is_array()) return fail("ожидался список");
    for (const auto& e : j.get_array()) {
      typename T::value_type item{};
      if (auto s = fromJSON(e, item); !s) return s;
      out.push_back(std::move(item));
    }
  } else if constexpr (isMap<T>::value) {
    out.clear();
    if (j.is_null()) return {};
    if (!j.is_object()) return fail("ожидался объект");
    for (const auto& kv : j.get_object()) {
      typename T::mapped_type item{};
      if (auto s = fromJSON(kv.value(), item); !s) return s;
      out.emplace(std::string(kv.key()), std::move(item));
    }
  } else {
    static_assert(described<T>, "type is not described");
    if (j.is_null()) return {};
    if (!j.is_object()) return fail("ожидался объект");
    Status st;
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_any_access>>(
        [&](auto D) {
          if (!st) return;
          std::string key = snakeKey(D.name);
          // An exact key wins; otherwise the first that matches without regard to case.
          const json::value* found = nullptr;
          for (const auto& kv : j.get_object())
            if (kv.key() == key) {
              found = &kv.value();
              break;
            }
          if (!found)
            for (const auto& kv : j.get_object())
              if (keyEquals(kv.key(), key)) {
                found = &kv.value();
                break;
              }
          if (!found) return;
          if (auto s = fromJSON(*found, out.*D.pointer); !s)
            st = std::unexpected(Error{key + ": " + s.error().text});
        });
    return st;
  }
  return {};
}

}  // namespace zv
