/*
 * Checks and converts short texts: domain names, addresses, versions, random strings and paths. A
 * domain goes through cleanDomain, which trims, lowercases and strips the scheme; toASCII then
 * matches it against a pattern and converts it label by label. randToken and randPass draw on
 * randomBytes, which ends the process rather than return without random data. safeUnder uses the
 * path helpers to hold a path to a base folder.
 */
#include "core/names.h"

#include <idn2.h>
#include <locale.h>
#include <re2/re2.h>
#include <sys/random.h>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cwctype>

#include "core/files.h"

namespace zv {

namespace {

void randomBytes(unsigned char* p, size_t n) {
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop runs
  // until the buffer is full.
  while (n > 0) {
    ssize_t r = getrandom(p, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      abort();  // no safe way to go on without randomness
    }
    p += r;
    n -= size_t(r);
  }
}

bool isSpace(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

// Decodes each character, maps it and encodes it again: Cyrillic capital A, D0 90, is U+0410, maps
// to U+0430 and is written as D0 B0. Broken sequences are copied byte by byte, as is all non-ASCII
// text if the locale cannot be opened.
std::string toLowerUTF8(std::string_view s) {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : char(c);
      i++;
      continue;
    }
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (n == 1 || i + n > s.size() || !loc) {
      out += char(c);
      i++;
      continue;
    }
    uint32_t cp = c & (0xFF >> (n + 1));
    bool ok = true;
    for (size_t k = 1; k < n; k++) {
      unsigned char cc = s[i + k];
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) {
      out += char(c);
      i++;
      continue;
    }
    uint32_t lc = uint32_t(towlower_l(wint_t(cp), loc));
    // Only same-length results, so the text never changes shape byte-wise.
    size_t ln = lc < 0x80 ? 1 : lc < 0x800 ? 2 : lc < 0x10000 ? 3 : 4;
    if (ln != n) lc = cp;
    if (n == 2) {
      out += char(0xC0 | (lc >> 6));
      out += char(0x80 | (lc & 0x3F));
    } else if (n == 3) {
      out += char(0xE0 | (lc >> 12));
      out += char(0x80 | ((lc >> 6) & 0x3F));
      out += char(0x80 | (lc & 0x3F));
    } else {
      out += char(0xF0 | (lc >> 18));
      out += char(0x80 | ((lc >> 12) & 0x3F));
      out += char(0x80 | ((lc >> 6) & 0x3F));
      out += char(0x80 | (lc & 0x3F));
    }
    i += n;
  }
  return out;
}

namespace {

// Each label before the last has 1 to 63 characters and no hyphen at either end: a first one, up
// to 61 more and a final one. A name without a dot does not match.
const RE2& domainRe() {
  static const RE2 re(
      "^(?i)([a-z0-9а-яё]([a-z0-9а-яё-]{0,61}[a-z0-9а-яё])?\\.)+[a-zа-яё0-9-]{2,63}$");
  return re;
}

}  // namespace

std::string randToken(size_t n) {
  static const char hex[] = "0123456789abcdef";
  std::string raw(n, '\0');
  randomBytes(reinterpret_cast<unsigned char*>(raw.data()), n);
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : raw) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string randPass(size_t n) {
  // Leaves out look-alikes such as l, I, O, 0 and 1. The assert ties the length to the modulus
  // used below.
  static const char alphabet[] = "abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  static_assert(sizeof alphabet - 1 == 55);
  std::string raw(n, '\0');
  randomBytes(reinterpret_cast<unsigned char*>(raw.data()), n);
  std::string out;
  out.reserve(n);
  for (unsigned char b : raw) out += alphabet[b % 55];
  return out;
}

std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && isSpace(s[a])) a++;
  while (b > a && isSpace(s[b - 1])) b--;
  return std::string(s.substr(a, b - a));
}

std::string lowerASCII(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Compares the parts as numbers, so 1.10 is above 1.9. A version that has run out yields 0 for
// further parts, which makes 1.2 equal to 1.2.0.
int compareVersions(std::string_view a, std::string_view b) {
  // One number a part; a part that is not a number counts as 0, and digits past what fits
  // are capped, so no input can overflow.
  auto next = [](std::string_view& v) {
    uint64_t n = 0;
    size_t i = 0;
    for (; i < v.size() && v[i] != '.'; i++)
      if (v[i] >= '0' && v[i] <= '9')
        n = std::min<uint64_t>(n * 10 + uint64_t(v[i] - '0'), 1u << 30);
    v.remove_prefix(i < v.size() ? i + 1 : i);
    return n;
  };
  while (!a.empty() || !b.empty()) {
    const uint64_t x = next(a), y = next(b);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// The views point into text, which must outlive them. There is one more entry than there are
// newlines, so empty text gives one empty line.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return lines;
    text.remove_prefix(nl + 1);
  }
}

std::string firstLine(std::string_view s) {
  auto p = s.find('\n');
  return std::string(p == std::string_view::npos ? s : s.substr(0, p));
}

bool hasControl(std::string_view s, std::string_view allowed) {
  for (char c : s) {
    // Where char is signed, bytes from 0x80 up would be negative without the cast, and UTF-8 text
    // would count as control characters.
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 || u == 0x7f) && allowed.find(c) == std::string_view::npos) return true;
  }
  return false;
}

bool validEmail(std::string_view email) {
  static const RE2 re(R"(^[^@\s]+@[^@\s]+\.[^@\s]+$)");
  // A command given an address with a leading dash could read it as an option.
  if (email.starts_with("-") || hasControl(email)) return false;
  return RE2::FullMatch(email, re);
}

std::string cleanDomain(std::string_view in) {
  std::string s = toLowerUTF8(trim(in));
  if (s.starts_with("http://")) s.erase(0, 7);
  if (s.starts_with("https://")) s.erase(0, 8);
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == '/' || s[a] == '.')) a++;
  while (b > a && (s[b - 1] == '/' || s[b - 1] == '.')) b--;
  return s.substr(a, b - a);
}

Result<std::string> toASCII(std::string_view in) {
  std::string clean = cleanDomain(in);
  auto bad = [&] { return userErr("Неверное имя домена: {}", clean); };
  if (!RE2::FullMatch(clean, domainRe())) return bad();
  // Label by label: libidn2 applies the DNS length limits to whole names and has no switch
  // for them, while the hyphen, joiner and bidi checks it does per label are what we want.
  std::string out;
  size_t i = 0;
  // The pattern rules out empty labels, so each pass has one to convert, and the last sets i past
  // the end. The name пример.рф becomes xn--e1afmkfd.xn--p1ai.
  while (i <= clean.size()) {
    size_t j = clean.find('.', i);
    if (j == std::string::npos) j = clean.size();
    std::string label = clean.substr(i, j - i);
    char* conv = nullptr;
    int rc =
        idn2_to_ascii_8z(label.c_str(), &conv, IDN2_NONTRANSITIONAL | IDN2_USE_STD3_ASCII_RULES);
    std::string got = conv ? conv : "";
    idn2_free(conv);
    // A mapping may turn a character into a dot; the pattern was checked on the labels as typed.
    if (rc != IDN2_OK || got.empty() || got.find('.') != std::string::npos) return bad();
    if (!out.empty()) out += '.';
    out += got;
    i = j + 1;
  }
  return out;
}

// Returns the input unchanged when it cannot be converted, so the caller sees no error.
std::string toUnicode(std::string_view ascii) {
  std::string in(ascii);
  char* conv = nullptr;
  if (idn2_to_unicode_8z8z(in.c_str(), &conv, 0) != IDN2_OK || !conv) {
    idn2_free(conv);
    return in;
  }
  std::string out = conv;
  idn2_free(conv);
  return out;
}

// Returns the full path and true when it is the base or lies below it, otherwise an empty string
// and false. An absolute path is not joined to the base but must already lie under it. A NUL is
// refused because system calls would stop reading the path there.
std::pair<std::string, bool> safeUnder(std::string_view base, std::string_view path) {
  if (base.empty() || base[0] != '/' || path.find('\0') != std::string_view::npos)
    return {"", false};
  std::string b = cleanPath(base);
  std::string full = (!path.empty() && path[0] == '/') ? cleanPath(path) : joinPath(b, path);
  if (full == b) return {full, true};
  // The added slash keeps /srv/ab from passing as a path under /srv/a; the root already ends in
  // one, and a second would match nothing.
  std::string prefix = b == "/" ? "/" : b + "/";
  if (!full.starts_with(prefix)) return {"", false};
  return {full, true};
}

}  // namespace zv
