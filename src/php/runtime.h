// Installed PHP versions and their installation.
#pragma once
#include <string>
#include <vector>

#include "core/error.h"

namespace zv {

std::vector<std::string> phpPackages(const std::string& version);
std::vector<std::string> phpInstalled();  // in phpVersions order; demo: 8.2 and 8.3
// The effective default version, "" when none is installed. Takes stateMu itself.
std::string defaultPHP();
class PkgLock;
// The repository of the distribution's family that carries every PHP version.
Status phpRepoSetup(const PkgLock& lock);
// Installs and enables a version, holding the package lock throughout.
Status phpInstall(const std::string& version);
// The packages a version installed here gets (phpPackages), for a version that is already
// present: one installed by other means may lack the extensions sites and phpMyAdmin need.
Status phpCompletePackages(const std::string& version);

}  // namespace zv
