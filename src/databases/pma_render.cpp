// The three files phpMyAdmin runs from: its configuration, its FPM pool, its internal server.
#include <openssl/evp.h>

#include "core/names.h"
#include "databases/model.h"
#include "databases/pma.h"

namespace zv {

namespace {

// A PHP single-quoted literal: only the backslash and the quote mean anything inside.
std::string phpStr(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string serverLines(const std::string& verbose, const std::string& host,
                        const std::string& port) {
  std::string t = "$i++;\n";
  t += "$cfg['Servers'][$i]['verbose'] = " + phpStr(verbose) + ";\n";
  t += "$cfg['Servers'][$i]['host'] = " + phpStr(host) + ";\n";
  if (!port.empty()) t += "$cfg['Servers'][$i]['port'] = " + phpStr(port) + ";\n";
  t += "$cfg['Servers'][$i]['auth_type'] = 'cookie';\n";
  t += "$cfg['Servers'][$i]['AllowRoot'] = false;\n";
  return t;
}

}  // namespace

std::string pmaBlowfish(const std::string& stored) {
  std::string s = stored.substr(0, 32);
  if (s.size() < 32) s += randToken(16).substr(0, 32 - s.size());
  return s;
}

std::string pmaProxyKey(const std::string& stored) {
  const std::string in = "zenivolta pma proxy\n" + stored;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), md, &n, EVP_sha256(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

std::string renderPMAConfig(const std::string& blowfish, const std::vector<DBServer>& servers) {
  const std::string data = kPMADataDir;
  std::string t = "<?php\n// ZENIVOLTA: файл перезаписывается панелью\n";
  t += "$cfg['blowfish_secret'] = " + phpStr(blowfish) + ";\n";
  t += "$i = 0;\n";
  t += serverLines(kMainServerLabel, "localhost", "");
  for (const auto& s : servers)
    if (s.Status.empty())
      t += serverLines(dbTypeTitle(s.Type) + " " + s.Version, "127.0.0.1", std::to_string(s.Port));
  t += "$cfg['TempDir'] = " + phpStr(data + "/tmp") + ";\n";
  t += "$cfg['SessionSavePath'] = " + phpStr(data + "/sessions") + ";\n";
  t += "// The panel supplies this header after checking the temporary link and login.\n";
  t += "if (!empty($_SERVER['HTTP_X_ZENIVOLTA_PMA_URL'])) {\n";
  t += "    $cfg['PmaAbsoluteUri'] = $_SERVER['HTTP_X_ZENIVOLTA_PMA_URL'];\n";
  t += "}\n";
  t += "$cfg['DefaultLang'] = 'ru';\n";
  t += "$cfg['VersionCheck'] = false;\n";
  t += "$cfg['ShowPhpInfo'] = false;\n";
  return t;
}

std::string renderPMAPool(const std::string& webUser) {
  const std::string data = kPMADataDir;
  std::string t = "; ZENIVOLTA: phpMyAdmin\n[zeni_pma]\n";
  t += "user = " + webUser + "\ngroup = " + webUser + "\n";
  t += "listen = " + std::string(kPMASock) + "\n";
  t += "listen.owner = " + webUser + "\nlisten.group = " + webUser + "\n";
  t += "pm = ondemand\npm.max_children = 4\n";
  t += "php_admin_value[session.save_path] = " + data + "/sessions\n";
  t += "php_admin_value[upload_tmp_dir] = " + data + "/tmp\n";
  t += "php_admin_value[sys_temp_dir] = " + data + "/tmp\n";
  t += "php_admin_value[session.gc_probability] = 1\n";
  t += "php_admin_value[session.gc_divisor] = 100\n";
  t += "php_admin_value[upload_max_filesize] = 256M\n";
  t += "php_admin_value[post_max_size] = 256M\n";
  return t;
}

std::string renderPMAVhost(const std::string& home, const std::string& proxyKey) {
  std::string t = "# ZENIVOLTA: phpMyAdmin (доступ только через панель)\n";
  t += "server {\n";
  t += "    server_tokens off;\n";
  t += "    listen 127.0.0.1:" + std::to_string(kPMAPort) + ";\n";
  // Every hosted site's PHP can reach loopback: only the panel's proxy knows this key.
  t += "    if ($http_x_zenivolta_pma_key != \"" + proxyKey + "\") { return 403; }\n";
  t += "    root " + home + "/www;\n";
  t += "    index index.php;\n";
  t += "    access_log off;\n";
  t += "    location / { return 404; }\n";
  t += "    client_max_body_size 256m;\n";
  t += "    location /phpmyadmin/ { try_files $uri $uri/ =404; }\n";
  t += "    location ~ ^/phpmyadmin/(libraries|setup|templates|tmp|vendor)/ { deny all; }\n";
  t += "    location ~ ^/phpmyadmin/.*\\.php$ {\n";
  t += "        try_files $uri =404;\n";
  t += "        include fastcgi_params;\n";
  t += "        fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;\n";
  t += "        fastcgi_param HTTPS on;\n";
  t += "        fastcgi_pass unix:" + std::string(kPMASock) + ";\n";
  t += "    }\n";
  t += "}\n";
  return t;
}

}  // namespace zv
