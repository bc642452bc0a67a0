// The php.ini settings the console edits and the optional extensions it installs, per version.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "core/error.h"

namespace zv {

// The only php.ini keys read or written, in the order the console shows them.
extern const std::vector<std::string> phpIniKeys;
// The extensions that can be added or removed, in display order.
extern const std::vector<std::string> phpExtras;

// The ten keys with their values as they stand in an ini text ("" when absent). A commented
// setting does not count; a later line of the same key wins.
std::map<std::string, std::string> iniValues(std::string_view text);
// The text with each accepted entry set as "key = value": in place of the key's last active
// line (the one PHP obeys), else of its first commented line, else appended. Unknown keys and
// values holding a line break or any other control character are dropped.
std::string iniApply(std::string text, const std::map<std::string, std::string>& values);

std::map<std::string, std::string> readIni(const std::string& version);
// Writes the FPM php.ini of the version, has PHP-FPM check it and restarts the service; a
// file PHP refuses, or a service that does not come back, is replaced by the previous one.
Status writeIni(const std::string& version, const std::map<std::string, std::string>& values);

std::string phpExtPackage(const std::string& version, const std::string& ext);
Status phpExtInstall(const std::string& version, const std::string& ext);
Status phpExtRemove(const std::string& version, const std::string& ext);

}  // namespace zv
