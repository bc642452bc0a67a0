/*
 * Turns JSON values into text and supplies the key functions used by the templates in json.h. Both
 * encoders run the same recursive writer and differ only in its indent argument, where a negative
 * value means compact. Strings and object keys go through one escaping routine, which shares its
 * UTF-8 decoder with validUTF8. snakeKey derives the keys for both writing and reading, so a
 * change to it also changes which keys stored files must have.
 */
#include "core/json.h"
#include "core/utf8.h"

#include <charconv>
#include <cmath>

namespace zv {

namespace {

bool upper(char c) {
  return c >= 'A' && c <= 'Z';
}
bool lowerOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t utf8Len(std::string_view s, size_t i) {
  unsigned char c = s[i];
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  // C0 and C1 could only start overlong forms, and a lead byte past F4 would exceed U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF)
    n = 2, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF)
    n = 3, cp = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4)
    n = 4, cp = c & 0x07;
  else
    return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    unsigned char cc = s[i + k];
    if ((cc & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC, the euro
    // sign.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Refuses overlong forms (E0 80 80 for zero), values past U+10FFFF and UTF-16 surrogates.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

}  // namespace

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8Len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace {

// Strings may carry any bytes (command output, file names); invalid UTF-8 becomes U+FFFD so
// that what we write always parses again.
void writeString(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += char(c);
          }
      }
      i++;
      continue;
    }
    size_t n = utf8Len(s, i);
    if (n == 0) {
      out += "\\ufffd";
      // Skips one byte only, so a valid character right after a bad byte is kept.
      i++;
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals.
    if (n == 3 && c == 0xE2 && (unsigned char)s[i + 1] == 0x80 &&
        ((unsigned char)s[i + 2] == 0xA8 || (unsigned char)s[i + 2] == 0xA9)) {
      out += (unsigned char)s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

// JSON has no NaN or infinity, so those become null. Without a precision, to_chars gives the
// shortest digits that read back as the same double; very small and very large values take the
// exponent form, which keeps the fixed text well inside buf.
void writeDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  std::to_chars_result r;
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "1e-07" -> "1e-7", the shorter exponent form.
    auto e = s.find('e');
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0' && s.size() - e == 4)
      s.erase(e + 2, 1);
    out += s;
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// Only the sign of indent matters: each level adds one blank whatever its size. Elements go at
// depth + 1, and the closing bracket returns to the container's own depth.
void write(std::string& out, const json::value& v, int indent, int depth) {
  auto newline = [&](int d) {
    if (indent < 0) return;
    out += '\n';
    out.append(size_t(d), ' ');
  };
  switch (v.kind()) {
    case json::kind::null:
      out += "null";
      break;
    case json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case json::kind::int64:
      out += std::to_string(v.get_int64());
      break;
    case json::kind::uint64:
      out += std::to_string(v.get_uint64());
      break;
    case json::kind::double_:
      writeDouble(out, v.get_double());
      break;
    case json::kind::string:
      writeString(out, v.get_string());
      break;
    case json::kind::array: {
      const auto& a = v.get_array();
      if (a.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& e : a) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        write(out, e, indent, depth + 1);
      }
      newline(depth);
      out += ']';
      break;
    }
    case json::kind::object: {
      const auto& o = v.get_object();
      if (o.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (const auto& kv : o) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        writeString(out, kv.key());
        out += indent < 0 ? ":" : ": ";
        write(out, kv.value(), indent, depth + 1);
      }
      newline(depth);
      out += '}';
      break;
    }
  }
}

}  // namespace

// An underscore goes before a capital that follows a small letter or digit, or that starts a word
// after a run of capitals. In DBServers, B stands between capitals and gets none, while S comes
// before e, giving db_servers.
std::string snakeKey(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 4);
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (upper(c) && i > 0) {
      bool prevLower = lowerOrDigit(s[i - 1]);
      bool nextLower = i + 1 < s.size() && s[i + 1] >= 'a' && s[i + 1] <= 'z';
      // The last capital of a run starts a new word ("DBServers"), except before a plural
      // "s" that ends the name ("DBs").
      bool pluralEnd = nextLower && s[i + 1] == 's' && i + 2 == s.size();
      if (prevLower || (upper(s[i - 1]) && nextLower && !pluralEnd)) out += '_';
    }
    out += upper(c) ? char(c - 'A' + 'a') : c;
  }
  return out;
}

std::string encodeFile(const json::value& v) {
  std::string out;
  write(out, v, 1, 0);
  return out;
}

// Line breaks inside strings are escaped and none are added, so the result is a single line, which
// appendJSONLine depends on.
std::string encodeAPI(const json::value& v) {
  std::string out;
  write(out, v, -1, 0);
  return out;
}

namespace detail {
// Folds ASCII letters only; other bytes must match exactly. fromJSON turns to this after finding
// no exact key.
bool keyEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
}  // namespace detail

}  // namespace zv
