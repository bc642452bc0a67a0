// Random tokens, passwords, and the normalisation and checking of names and paths.
#pragma once
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace zv {

std::string randToken(size_t n);  // 2n lowercase hex digits from the CSPRNG
std::string randPass(size_t n);   // n characters of the 55-character alphabet

// Trim, lower-case, drop a leading "http://" then "https://", strip leading/trailing "/" and ".".
std::string cleanDomain(std::string_view s);
// cleanDomain, IDNA (UTS #46 non-transitional, STD3, no length check) and the domain pattern;
// failure: userErr "Неверное имя домена: %s".
Result<std::string> toASCII(std::string_view s);
// Unicode form of an ASCII (xn--) domain, for display; the input when it cannot convert.
std::string toUnicode(std::string_view ascii);

// Lexical containment: (full path, true) when `path` (relative to base or absolute) stays in base.
std::pair<std::string, bool> safeUnder(std::string_view base, std::string_view path);

std::string firstLine(std::string_view s);
std::string trim(std::string_view s);

}  // namespace zv
