// Random tokens, passwords, and the normalisation and checking of names and paths.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Lower-cases UTF-8 text, Cyrillic included, whatever the process locale is.
std::string toLowerUTF8(std::string_view s);

std::string firstLine(std::string_view s);
// The pieces of a text between line feeds: "a\nb\n" is {"a", "b", ""} and "" is {""}, so that
// joining them with "\n" gives the text back. A "\r" stays with its line.
std::vector<std::string_view> splitLines(std::string_view text);
// Whether the text holds an ASCII control character (0x00-0x1f, 0x7f) other than those in
// `allowed`. Values that reach a configuration file or a command's arguments are refused with
// one: a NUL cuts a C string short, a vertical tab or form feed is white space to the program
// reading the file, and none of them is ever part of a legitimate value.
bool hasControl(std::string_view s, std::string_view allowed = {});
// The one e-mail rule: something, "@", something, ".", something, without blanks or a second
// "@"; no control character, and no "-" in front (the address becomes certbot's "-m" value).
bool validEmail(std::string_view email);
std::string trim(std::string_view s);
// A-Z to a-z only: for names the protocols define as ASCII (hosts, file endings).
std::string lowerASCII(std::string s);
// The value of one hexadecimal digit, -1 for any other character.
int hexVal(char c);
// The parts with `sep` between them: "" for none.
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// Dotted version numbers compared part by part as numbers ("8.10" is after "8.5"; a missing
// part counts as 0): negative, zero or positive as a is before, equal to or after b.
int compareVersions(std::string_view a, std::string_view b);

}  // namespace zv
