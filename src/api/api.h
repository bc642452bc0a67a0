// The action contract: POST /api/<action> with a JSON object, answered by an envelope.
// Subsystems fill apiTable from their register* function before the server listens.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/timeutil.h"

namespace zv {

struct Session {
  std::string User;
  std::string IP;  // client address at login
  ::zv::Time Expires;
  ::zv::Time Ends;  // login time plus the absolute lifetime (zero: none)
  std::string ID;   // the cookie's value, so that an action can spare its caller's session
};

struct Req {
  Session S;           // the caller's session
  std::string body;    // raw body as read (at most 16 MiB)
  std::string action;  // the action name

  // Decodes the body into a record: keys case-insensitive, unknown keys ignored, an empty body
  // leaves it as it was. Failure: the ordinary error "неверный запрос: %v".
  template <class T>
  Status Bind(T& target) const {
    if (body.empty()) return {};
    boost::system::error_code ec;
    json::value v = json::parse(body, ec);
    if (ec) return fail("неверный запрос: " + ec.message());
    if (auto s = fromJSON(v, target); !s) return fail("неверный запрос: " + s.error().text);
    return {};
  }
};

// Data is any JSON value (null when the action returns nothing).
using apiFunc = std::function<Result<json::value>(Req&)>;
struct apiDef {
  apiFunc fn;
  std::string action;  // audit label; empty = not journaled
};
extern std::map<std::string, apiDef> apiTable;  // filled at start, read-only afterwards

struct ActionEntry {
  const char* name;
  const char* label;  // "" = not journaled
  apiFunc fn;
};
void registerActions(std::initializer_list<ActionEntry> entries);

// The journal object of a request body: the first of "domain", "name", "path", "id",
// "version", "user" present, printed in its default form, cut to 120 bytes.
std::string objectOf(std::string_view body);

// Convenience for actions: encode a described record / list as the answer.
template <class T>
Result<json::value> answer(const T& v) {
  return toJSON(v);
}
inline Result<json::value> ok() {
  return json::value(nullptr);
}

// `me` and the registration of every subsystem's actions (registerAll in main).
void registerCoreActions();

}  // namespace zv
