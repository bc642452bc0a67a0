/*
 * Builds the service names, paths and binaries of a PHP version, asking rhel() on each call which
 * of the two layouts applies, so the results are right only after detectOS has run. phpVersionIn
 * goes the other way, from a name to a version, and fpmBinary and fpmConfDir feed its result to a
 * builder.
 */
#include "core/phpnames.h"

#include <re2/re2.h>

#include "core/files.h"
#include "core/os.h"

namespace zv {

const std::vector<std::string> phpVersions = {"5.6", "7.0", "7.1", "7.2", "7.3", "7.4",
                                              "8.0", "8.1", "8.2", "8.3", "8.4", "8.5"};

namespace {

std::string xy(std::string_view v) {
  std::string s;
  for (char c : v)
    if (c != '.') s += c;
  return s;
}

}  // namespace

std::string phpService(std::string_view v) {
  return rhel() ? "php" + xy(v) + "-php-fpm" : "php" + std::string(v) + "-fpm";
}

std::string phpPoolDir(std::string_view v) {
  return rhel() ? "/etc/opt/remi/php" + xy(v) + "/php-fpm.d"
                : "/etc/php/" + std::string(v) + "/fpm/pool.d";
}

std::string phpIni(std::string_view v) {
  return rhel() ? "/etc/opt/remi/php" + xy(v) + "/php.ini"
                : "/etc/php/" + std::string(v) + "/fpm/php.ini";
}

std::string phpCLI(std::string_view v) {
  return rhel() ? "/usr/bin/php" + xy(v) : "/usr/bin/php" + std::string(v);
}

std::string phpFPMBin(std::string_view v) {
  return rhel() ? "/opt/remi/php" + xy(v) + "/root/usr/sbin/php-fpm"
                : "/usr/sbin/php-fpm" + std::string(v);
}

std::string phpVersionIn(std::string_view name) {
  // The dot is optional so that both namings give the same version: "php8.3-fpm" and
  // "php83-php-fpm" both yield "8.3".
  static const RE2 re("php(\\d)\\.?(\\d)");
  std::string major, minor;
  if (!RE2::PartialMatch(name, re, &major, &minor)) return "";
  return major + "." + minor;
}

std::string fpmBinary(std::string_view serviceName) {
  return phpFPMBin(phpVersionIn(serviceName));
}

std::string fpmConfDir(std::string_view serviceName) {
  std::string pool = cleanPath(phpPoolDir(phpVersionIn(serviceName)));
  // Cuts the last component: "/etc/php/8.3/fpm/pool.d" becomes "/etc/php/8.3/fpm", and the Remi
  // path ends at "php83".
  auto slash = pool.find_last_of('/');
  return slash == 0 ? "/" : pool.substr(0, slash);
}

}  // namespace zv
