// How a PHP version is named on each distribution family. Pure string builders: no
// validation, no root prefix. V is "8.3"; XY is "83".
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace zv {

// The twelve versions the panel can install, oldest first.
extern const std::vector<std::string> phpVersions;

std::string phpService(std::string_view v);  // php8.3-fpm | php83-php-fpm
std::string phpPoolDir(std::string_view v);  // /etc/php/8.3/fpm/pool.d | /etc/opt/remi/php83/php-fpm.d
std::string phpIni(std::string_view v);      // /etc/php/8.3/fpm/php.ini | /etc/opt/remi/php83/php.ini
std::string phpCLI(std::string_view v);      // /usr/bin/php8.3 | /usr/bin/php83
std::string phpFPMBin(std::string_view v);   // /usr/sbin/php-fpm8.3 | /opt/remi/php83/root/usr/sbin/php-fpm
// Version found in a service or package name by the pattern php(\d)\.?(\d): "8.3" or "".
std::string phpVersionIn(std::string_view name);
std::string fpmBinary(std::string_view serviceName);
std::string fpmConfDir(std::string_view serviceName);  // parent of phpPoolDir

}  // namespace zv
