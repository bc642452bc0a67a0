// The three files phpMyAdmin runs from (its configuration, its FPM pool, its internal server),
// and the reading of what the release site answers.
#include <openssl/evp.h>

#include <cctype>
#include <string_view>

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

// Adds one server entry. The counter rises before it is used, so the caller must first emit "$i =
// 0"; entries then count from 1.
std::string serverLines(const std::string& verbose, const std::string& host,
                        const std::string& port) {
  std::string t = "$i++;\n";
  t += "$cfg['Servers'][$i]['verbose'] = " + phpStr(verbose) + ";\n";
  t += "$cfg['Servers'][$i]['host'] = " + phpStr(host) + ";\n";
  // An empty port leaves the line out. The main server needs none: for "localhost" PHP's MySQL
  // client goes through the local socket.
  if (!port.empty()) t += "$cfg['Servers'][$i]['port'] = " + phpStr(port) + ";\n";
  t += "$cfg['Servers'][$i]['auth_type'] = 'cookie';\n";
  t += "$cfg['Servers'][$i]['AllowRoot'] = false;\n";
  return t;
}

}  // namespace

// A 20-character secret keeps its 20 and gains 12 random ones; a longer one is cut to 32. Padding
// differs on each call, so writePMAConfig has to save the result.
std::string pmaBlowfish(const std::string& stored) {
  std::string s = stored.substr(0, 32);
  if (s.size() < 32) s += randToken(16).substr(0, 32 - s.size());
  return s;
}

// SHA-256 over a fixed label and the secret, as 64 hex digits. The same secret gives the same key
// again, which lets the panel match an already written server file without storing the key;
// changing the label would break that match.
std::string pmaProxyKey(const std::string& stored) {
  const std::string in = "zenivolta pma proxy\n" + stored;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), md, &n, EVP_sha256(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  // High half of the byte first: 0xA7 gives "a", then "7".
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
  // Inactive servers emit nothing, not even the counter step, so the numbering has no gaps.
  for (const auto& s : servers)
    if (s.Status == DBServerStatus::active)
      t += serverLines(dbTypeTitle(s.Type) + " " + s.Version, "127.0.0.1", std::to_string(s.Port));
  t += "$cfg['TempDir'] = " + phpStr(data + "/tmp") + ";\n";
  t += "$cfg['SessionSavePath'] = " + phpStr(data + "/sessions") + ";\n";
  t += "// The panel supplies this header after checking the temporary link and login.\n";
  // PHP's name for the proxy's X-Zenivolta-Pma-Url header. Its value includes the link's token, so
  // addresses phpMyAdmin builds from it lead back through the proxy.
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
  // Must be the same socket as fastcgi_pass in renderPMAVhost. The web user owns it so that nginx
  // can connect.
  t += "listen = " + std::string(kPMASock) + "\n";
  t += "listen.owner = " + webUser + "\nlisten.group = " + webUser + "\n";
  t += "pm = ondemand\npm.max_children = 4\n";
  t += "php_admin_value[session.save_path] = " + data + "/sessions\n";
  t += "php_admin_value[upload_tmp_dir] = " + data + "/tmp\n";
  t += "php_admin_value[sys_temp_dir] = " + data + "/tmp\n";
  // Sessions live in a directory of phpMyAdmin's own, so the pool has to clear out expired ones
  // itself: roughly one session start in 100 does it.
  t += "php_admin_value[session.gc_probability] = 1\n";
  t += "php_admin_value[session.gc_divisor] = 100\n";
  // Keep in step with client_max_body_size in the internal server and kBodyMax in the proxy: the
  // smallest of them decides how large an import may be.
  t += "php_admin_value[upload_max_filesize] = 256M\n";
  t += "php_admin_value[post_max_size] = 256M\n";
  return t;
}

// The key is put between quotes without escaping, so it must hold no quote, backslash or dollar
// sign; hex keys meet this. The check stands at server level and so covers all locations.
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
  // Must stay above the PHP location: nginx takes the first regular expression that matches, and a
  // script under vendor/ would otherwise be run instead of denied.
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

// A query or fragment is refused because downloadPMA appends ".sha256" to this address, and the
// suffix would land after it instead of on the file name.
Result<std::string> pmaArchiveName(std::string_view url) {
  auto refuse = [&] {
    return userErr("Архив phpMyAdmin: неподходящий адрес после перенаправлений: {}",
                   std::string(url.substr(0, 200)));
  };
  if (!url.starts_with("https://") || url.find_first_of("?#") != std::string_view::npos)
    return refuse();
  std::string_view rest = url.substr(8);
  size_t slash = rest.find('/');
  // A slash at position 0 means the host is empty.
  if (slash == std::string_view::npos || slash == 0) return refuse();
  std::string_view name = rest.substr(rest.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") return refuse();
  for (char c : name)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return refuse();
  return std::string(name);
}

Result<std::string> parsePMAChecksum(std::string_view text, std::string_view archive) {
  auto refuse = [&] {
    return userErr(
        "Файл контрольной суммы phpMyAdmin имеет неверный формат: ожидается строка из 64 "
        "шестнадцатеричных знаков SHA-256 и, через пробел, имени архива {}",
        std::string(archive));
  };
  // One line: a single final line break (LF or CRLF) is all that may follow it.
  if (text.ends_with("\n")) text.remove_suffix(1);
  // Runs after the LF is gone, so CRLF loses both characters. A break still left after this means
  // a second line, which is refused.
  if (text.ends_with("\r")) text.remove_suffix(1);
  if (text.size() < 64 || text.find_first_of("\r\n") != std::string_view::npos) return refuse();
  std::string digest;
  for (char c : text.substr(0, 64)) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return refuse();
    digest += char(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string_view rest = text.substr(64);
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  // A 128-digit SHA-512 sum passes the digit loop but has no blank after digit 64, so i stays 0
  // and it is refused.
  size_t i = 0;
  while (i < rest.size() && blank(rest[i])) i++;
  if (i == rest.size()) return digest;
  if (i == 0) return refuse();  // the digest runs on into other characters
  std::string_view name = rest.substr(i);
  while (!name.empty() && blank(name.back())) name.remove_suffix(1);
  if (name.starts_with("*")) name.remove_prefix(1);
  for (char c : name)
    if (static_cast<unsigned char>(c) < ' ' || c == 0x7f) return refuse();
  // The name must match exactly, so a checksum published for another release cannot be applied to
  // this archive.
  if (name != archive)
    return userErr("Файл контрольной суммы phpMyAdmin относится к другому архиву ({}), а не к {}",
                   std::string(name.substr(0, 200)), std::string(archive));
  return digest;
}

}  // namespace zv
