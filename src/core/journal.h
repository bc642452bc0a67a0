// The two append-only journals under homeDir/var: ops.jsonl and visits.jsonl, each with at
// most one rotated ".1" generation (rotation past 20 MiB).
#pragma once
#include <functional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "core/json.h"
#include "core/timeutil.h"

namespace zv {

enum class OpStatus { ok, error };
constexpr EnumNames<OpStatus, 2> enumNames(OpStatus) {
  return {{{OpStatus::ok, "ok"}, {OpStatus::error, "error"}}};
}

struct OpEntry {
  ::zv::Time Time;
  std::string User;
  std::string IP;
  std::string Action;
  std::string Object;
  OpStatus Status = OpStatus::ok;
  std::string Error;
  int64_t Ms = 0;
  static constexpr const char* omitEmpty[] = {"error"};
};
BOOST_DESCRIBE_STRUCT(OpEntry, (), (Time, User, IP, Action, Object, Status, Error, Ms))

struct VisitEntry {
  ::zv::Time Time;
  std::string User;
  std::string IP;
  std::string UA;
  bool OK = false;
  std::string Kind;
  // Added: failed logins a line stands for when a flood is counted rather than written one by
  // one (left out for a single one).
  int64_t Count = 0;
  static constexpr const char* omitEmpty[] = {"count"};
};
BOOST_DESCRIBE_STRUCT(VisitEntry, (), (Time, User, IP, UA, OK, Kind, Count))

inline constexpr int64_t kJournalRotate = 20971520;  // 20 MiB

// Appends one JSON line to homeDir/var/<name> under journalMu; never fails the caller.
void appendJSONLine(const std::string& name, const json::value& record);
template <class T>
void appendJSONL(const std::string& name, const T& record) {
  appendJSONLine(name, toJSON(record));
}

// The last n lines of a file, oldest first; only the last 8 MiB is ever read.
std::vector<std::string> tailLines(const std::string& path, size_t n);

// Newest first over <name> then <name>.1, at most `limit` records passing `filter`.
template <class T>
std::vector<T> tailJSONL(const std::string& name, size_t limit,
                         const std::function<bool(const T&)>& filter = nullptr);

std::string journalPath(const std::string& name);  // homeDir + "/var/" + name

template <class T>
std::vector<T> tailJSONL(const std::string& name, size_t limit,
                         const std::function<bool(const T&)>& filter) {
  std::vector<T> out;
  if (limit == 0) return out;
  for (const std::string& path : {journalPath(name), journalPath(name) + ".1"}) {
    auto lines = tailLines(path, 50000);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      T rec{};
      if (!decodeInto(*it, rec)) continue;
      if (filter && !filter(rec)) continue;
      out.push_back(std::move(rec));
      if (out.size() >= limit) return out;
    }
  }
  return out;
}

}  // namespace zv
