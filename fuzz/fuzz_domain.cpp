// Domain names as typed into any form: cleanDomain, toASCII and toUnicode.
#include "core/names.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string clean = zv::cleanDomain(in);
  auto ascii = zv::toASCII(in);
  if (!ascii) {
    zvfuzz::check(ascii.error().isUser(), "a refused domain is a user error", in);
    return 0;
  }
  // What reaches nginx, BIND and certbot is plain lower-case LDH labels separated by dots.
  const std::string& a = *ascii;
  zvfuzz::check(!a.empty() && a.front() != '.' && a.back() != '.', "no empty name or edge dot", a);
  for (char c : a)
    zvfuzz::check((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.',
                  "only lower-case letters, digits, hyphens and dots", a);
  zvfuzz::check(a.find("..") == std::string::npos, "no empty label", a);
  // The stored form is accepted again unchanged: an edit that re-checks it never fails.
  auto again = zv::toASCII(a);
  zvfuzz::check(again && *again == a, "toASCII of its own result is that result", a);
  (void)zv::toUnicode(a);
  return 0;
}
