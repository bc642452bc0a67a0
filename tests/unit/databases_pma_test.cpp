// phpMyAdmin's files and installation against a recording runner and a scratch root.
#include <filesystem>
#include <fstream>
#include <optional>

#include "databases/pma.h"
#include "support/files.h"
#include "unit/databases_fixture.h"

using namespace zv;
using zv::testing::DBFixture;
using zv::testing_files::slurp;

namespace {

// Sets up the two preconditions the installer looks at: a PHP version to run phpMyAdmin and files
// that are already unpacked.
class PMA : public DBFixture {
 protected:
  void installedPHP() { fakeInstalled("/etc/php/8.3/fpm/pool.d", "/usr/sbin/php-fpm8.3"); }
  // An index.php in place is enough for installPMA to skip the download, which the install test
  // relies on.
  void downloaded() {
    std::filesystem::create_directories(homeDir + "/www/phpmyadmin");
    std::ofstream(homeDir + "/www/phpmyadmin/index.php") << "<?php\n";
  }
};

}  // namespace

TEST(PMARender, ConfigListsRunningServersMainFirst) {
  // mariadb114 is in the error state and must be missing from the output, so the numbering runs
  // over three entries: the main server, MySQL 8.4 and MariaDB 10.11.
  std::vector<DBServer> servers = {
      {.Name = "mysql84", .Type = DBType::mysql, .Version = "8.4", .Port = 3307},
      {.Name = "mariadb114",
       .Type = DBType::mariadb,
       .Version = "11.4",
       .Port = 3309,
       .Status = DBServerStatus::error},
      {.Name = "mariadb1011", .Type = DBType::mariadb, .Version = "10.11", .Port = 3308},
  };
  // The secret is already 32 bytes long and appears in the config as it is.
  std::string c = renderPMAConfig(std::string(32, 'f'), servers);
  EXPECT_EQ(c,
            "<?php\n"
            "// ZENIVOLTA: файл перезаписывается панелью\n"
            "$cfg['blowfish_secret'] = 'ffffffffffffffffffffffffffffffff';\n"
            "$i = 0;\n"
            "$i++;\n"
            "$cfg['Servers'][$i]['verbose'] = 'MariaDB (основной)';\n"
            "$cfg['Servers'][$i]['host'] = 'localhost';\n"
            "$cfg['Servers'][$i]['auth_type'] = 'cookie';\n"
            "$cfg['Servers'][$i]['AllowRoot'] = false;\n"
            "$i++;\n"
            "$cfg['Servers'][$i]['verbose'] = 'MySQL 8.4';\n"
            "$cfg['Servers'][$i]['host'] = '127.0.0.1';\n"
            "$cfg['Servers'][$i]['port'] = '3307';\n"
            "$cfg['Servers'][$i]['auth_type'] = 'cookie';\n"
            "$cfg['Servers'][$i]['AllowRoot'] = false;\n"
            "$i++;\n"
            "$cfg['Servers'][$i]['verbose'] = 'MariaDB 10.11';\n"
            "$cfg['Servers'][$i]['host'] = '127.0.0.1';\n"
            "$cfg['Servers'][$i]['port'] = '3308';\n"
            "$cfg['Servers'][$i]['auth_type'] = 'cookie';\n"
            "$cfg['Servers'][$i]['AllowRoot'] = false;\n"
            "$cfg['TempDir'] = '/var/lib/zenivolta/phpmyadmin/tmp';\n"
            "$cfg['SessionSavePath'] = '/var/lib/zenivolta/phpmyadmin/sessions';\n"
            "// The panel supplies this header after checking the temporary link and login.\n"
            "if (!empty($_SERVER['HTTP_X_ZENIVOLTA_PMA_URL'])) {\n"
            "    $cfg['PmaAbsoluteUri'] = $_SERVER['HTTP_X_ZENIVOLTA_PMA_URL'];\n"
            "}\n"
            "$cfg['DefaultLang'] = 'ru';\n"
            "$cfg['VersionCheck'] = false;\n"
            "$cfg['ShowPhpInfo'] = false;\n");
  // A value can never end its PHP literal.
  std::string odd = renderPMAConfig("a'b\\", {});
  EXPECT_NE(odd.find("$cfg['blowfish_secret'] = 'a\\'b\\\\';"), std::string::npos);
}

TEST(PMARender, SecretsAndKey) {
  // The result is exactly 32 bytes: a longer secret is cut, a shorter one keeps its start and is
  // filled up.
  EXPECT_EQ(pmaBlowfish(std::string(40, 'a')), std::string(32, 'a'));
  std::string padded = pmaBlowfish("abc");
  EXPECT_EQ(padded.size(), 32u);
  EXPECT_TRUE(padded.starts_with("abc"));
  // Because the filling differs on each call, a padded secret has to be stored, or the next config
  // would carry another one.
  EXPECT_NE(pmaBlowfish("abc"), padded);  // padding is random
  // The derived key is a fixed function of the secret, 64 characters long. Changing the last
  // character of the secret changes the key, and the secret does not show in it.
  std::string key = pmaProxyKey("0123456789abcdef0123456789abcdef");
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key, pmaProxyKey("0123456789abcdef0123456789abcdef"));
  EXPECT_NE(key, pmaProxyKey("0123456789abcdef0123456789abcdee"));
  EXPECT_EQ(key.find("0123456789abcdef"), std::string::npos);
}

TEST(PMARender, PoolAndInternalServer) {
  // User, group and socket owner are all the one name passed in. The folders for sessions and
  // temporary files are the same ones the rendered config names.
  EXPECT_EQ(renderPMAPool("www-data"),
            "; ZENIVOLTA: phpMyAdmin\n[zeni_pma]\nuser = www-data\ngroup = www-data\n"
            "listen = /run/zenivolta-php/zenivolta-pma.sock\nlisten.owner = www-data\n"
            "listen.group = www-data\npm = ondemand\npm.max_children = 4\n"
            "php_admin_value[session.save_path] = /var/lib/zenivolta/phpmyadmin/sessions\n"
            "php_admin_value[upload_tmp_dir] = /var/lib/zenivolta/phpmyadmin/tmp\n"
            "php_admin_value[sys_temp_dir] = /var/lib/zenivolta/phpmyadmin/tmp\n"
            "php_admin_value[session.gc_probability] = 1\n"
            "php_admin_value[session.gc_divisor] = 100\n"
            "php_admin_value[upload_max_filesize] = 256M\n"
            "php_admin_value[post_max_size] = 256M\n");
  // The server listens on the loopback address only and answers 403 unless the request carries the
  // key, so a local process without the key gets nothing either. The root is the www folder under
  // the given home.
  std::string v = renderPMAVhost("/usr/local/zenivolta", "k3y");
  EXPECT_TRUE(v.starts_with("# ZENIVOLTA: phpMyAdmin (доступ только через панель)\nserver {\n"));
  EXPECT_NE(v.find("    listen 127.0.0.1:8088;\n    if ($http_x_zenivolta_pma_key != \"k3y\") { "
                   "return 403; }\n"
                   "    root /usr/local/zenivolta/www;\n"),
            std::string::npos);
  EXPECT_NE(v.find("fastcgi_pass unix:/run/zenivolta-php/zenivolta-pma.sock;"), std::string::npos);
  EXPECT_NE(v.find("location ~ ^/phpmyadmin/(libraries|setup|templates|tmp|vendor)/ { deny all; }"),
            std::string::npos);
}

TEST_F(PMA, NeedsPHPAndAWellFormedPin) {
  // No PHP has been set up at this point, and that is reported before the pin is looked at.
  auto st = installPMA();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "Сначала установите PHP");
  installedPHP();
  // The second pin is kGood without its last digit, 63 instead of 64: a damaged pin has to stop
  // the installation, not be taken as "no pin set".
  for (const char* pin :
       {"abc", "a7240e889d036c5a4a5538438f3863fc18085e08ff537f7b89b2295937457d8"}) {
    {
      std::scoped_lock lk(stateMu);
      state.Settings.Repos.PMASha256 = pin;
    }
    st = installPMA();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text.starts_with(
        "Контрольная сумма архива phpMyAdmin в настройках (settings.repos.pma_sha256)"))
        << st.error().text;
  }
  // Each refusal came before a single command was started.
  EXPECT_TRUE(lines().empty());
}

namespace {

const std::string kRelease =
    "https://files.pma.test/phpMyAdmin/5.2.9/phpMyAdmin-5.2.9-all-languages.tar.gz";
// The last path segment of kRelease; it is what a checksum file may name.
const std::string kName = "phpMyAdmin-5.2.9-all-languages.tar.gz";
// SHA-256 of "release-bytes".
const std::string kGood = "a7240e889d036c5a4a5538438f3863fc18085e08ff537f7b89b2295937457d8a";

// Finds the file curl was told to write. The loop stops one short of the end so that an -o in last
// place is not read past.
std::string outputPath(const Cmd& c) {
  for (size_t i = 0; i + 1 < c.args.size(); i++)
    if (c.args[i] == "-o") return c.args[i + 1];
  return "";
}

}  // namespace

TEST(PMAChecksum, FileParsedStrictly) {
  const std::string hex = kGood;
  // The upper-case form must parse too, and the result is compared with the lower-case one, so the
  // parser normalises its output.
  std::string upper = hex;
  // toupper is undefined for negative values, hence the cast to unsigned char.
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string text;
    bool ok;
    std::string why;
  } cases[] = {
      {hex + "\n", true, "digest alone"},
      {hex, true, "no line break"},
      {hex + "  " + kName + "\n", true, "sha256sum's form"},
      {upper + " *" + kName + "\r\n", true, "binary mark, upper case, CRLF"},
      {hex + "\t" + kName + "  \n", true, "tab, trailing blanks"},
      {"", false, "empty"},
      {"\n", false, "blank line"},
      {hex.substr(1) + "\n", false, "63 digits"},
      {hex + "0\n", false, "65 digits"},
      {hex.substr(0, 63) + "g\n", false, "not hexadecimal"},
      {" " + hex + "\n", false, "leading blank"},
      {hex + "  " + kName + "\n" + hex + "  other\n", false, "two lines"},
      {hex + "\n\n", false, "two line breaks"},
      {"<html><body>Not found</body></html>\n", false, "an error page"},
      {hex + "  phpMyAdmin-5.2.8-all-languages.tar.gz\n", false, "another release's"},
      {hex + "  ./" + kName + "\n", false, "a path, not the name"},
      {hex + "  " + kName + "\x1b[2J\n", false, "control characters"},
  };
  for (const auto& c : cases) {
    auto r = parsePMAChecksum(c.text, kName);
    EXPECT_EQ(bool(r), c.ok) << c.why;
    if (r) {
      EXPECT_EQ(*r, hex) << c.why;
    } else {
      // Every rejected text gives an error marked for the user, since it is shown in the panel's
      // own words.
      EXPECT_TRUE(r.error().user) << c.why;
    }
  }
  // A well-formed digest for another release gets its own message naming both archives, not the
  // general one about a bad format.
  auto other = parsePMAChecksum(hex + "  phpMyAdmin-5.2.8-all-languages.tar.gz\n", kName);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text,
            "Файл контрольной суммы phpMyAdmin относится к другому архиву "
            "(phpMyAdmin-5.2.8-all-languages.tar.gz), а не к " +
                kName);
}

TEST(PMAChecksum, ArchiveNameFromTheFinalAddress) {
  // The name is taken from the address curl ended at after redirects, because the "latest" address
  // does not tell which release was served.
  EXPECT_EQ(*pmaArchiveName(kRelease), kName);
  // Refused are a scheme other than https, a missing host or file name, a query or fragment, a
  // blank, and "..". The name becomes part of a checksum address and a comparison, so only a plain
  // file name will do.
  for (const std::string bad :
       {"", "http://files.pma.test/phpMyAdmin-5.2.9-all-languages.tar.gz", "https://files.pma.test",
        "https://files.pma.test/", "https:///x.tar.gz",
        "https://files.pma.test/get?file=phpMyAdmin.tar.gz",
        "https://files.pma.test/phpMyAdmin.tar.gz#x", "https://files.pma.test/a b.tar.gz",
        "https://files.pma.test/.."})
    EXPECT_FALSE(pmaArchiveName(bad)) << bad;
}

// The "latest" address redirects to a release; the checksum comes from beside that release,
// and only an archive that matches it (and the pin, when set) is unpacked.
TEST_F(PMA, ArchiveCheckedAgainstTheChecksumBesideTheRelease) {
  installedPHP();
  // The failing cases differ from the good one in a single respect each, so the error can only
  // come from that. "pin differs" has a matching published checksum, which shows that both checks
  // have to pass.
  struct Case {
    std::string why;
    std::string archive;              // the bytes the site serves
    std::optional<std::string> sums;  // the checksum file; none: HTTP 404
    std::string pin;
    std::string error;  // the start of the error; empty: installs
  } cases[] = {
      {"tampered archive", "tampered-bytes", kGood + "  " + kName + "\n", "",
       "Архив phpMyAdmin " + kName + " не совпадает с опубликованной контрольной суммой"},
      {"tampered checksum", "release-bytes", std::string(64, 'e') + "  " + kName + "\n", "",
       "Архив phpMyAdmin " + kName + " не совпадает с опубликованной контрольной суммой"},
      {"missing checksum", "release-bytes", std::nullopt, "",
       "Файл контрольной суммы phpMyAdmin не получен (" + kRelease +
           ".sha256): curl: (22) The requested URL returned error: 404"},
      {"malformed checksum", "release-bytes", "<html>oops</html>\n", "",
       "Файл контрольной суммы phpMyAdmin имеет неверный формат"},
      {"pin differs", "release-bytes", kGood + "\n", std::string(64, 'b'),
       "Архив phpMyAdmin " + kName + " не совпадает с контрольной суммой из настроек"},
      {"good, pinned in upper case", "release-bytes", kGood + "  " + kName + "\n",
       "A7240E889D036C5A4A5538438F3863FC18085E08FF537F7B89B2295937457D8A", ""},
      {"good", "release-bytes", kGood + "\n", "", ""},
  };
  const std::string www = homeDir + "/www";
  for (const auto& c : cases) {
    // The command count checked below holds only when the commands of the earlier cases are gone.
    forget();
    {
      std::scoped_lock lk(stateMu);
      // The site ends in a slash, yet the address expected below has no double one.
      state.Settings.Repos.PMASite = "https://pma.test/";
      state.Settings.Repos.PMASha256 = c.pin;
    }
    // Stands in for curl: it writes the file named by -o and returns what curl would print. It
    // captures c by reference, so it has to be set anew for each case.
    answer = [&](const Cmd& cmd) {
      // Other programs simply succeed, so nothing is really unpacked here; the bash command is
      // only recorded.
      if (cmd.program != "curl") return RunResult{};
      // curl gets the address as its last argument, which tells the checksum request from the
      // archive request.
      const std::string url = cmd.args.back();
      if (url == kRelease + ".sha256") {
        if (!c.sums) return failed("curl", "curl: (22) The requested URL returned error: 404");
        std::ofstream(outputPath(cmd)) << *c.sums;
        return RunResult{};
      }
      std::ofstream(outputPath(cmd)) << c.archive;
      // The printed text is the address after redirects, as -w %{url_effective} gives it; the
      // checksum address is built from it by adding .sha256.
      return output(kRelease);
    };
    auto st = downloadPMA();
    auto cmds = commands();
    if (!c.error.empty()) {
      ASSERT_FALSE(st) << c.why;
      EXPECT_TRUE(st.error().text.starts_with(c.error)) << c.why << ": " << st.error().text;
      // bash is the unpacking step, so an archive that failed a check must never get that far.
      for (const auto& cmd : cmds) EXPECT_NE(cmd.program, "bash") << c.why << ": unpacked";
      // The archive, the checksum file and the unpacking folder all have to be cleaned up after a
      // failure.
      for (const char* left : {"/pma.tmp.tar.gz", "/pma.tmp.sha256", "/pma.tmp"})
        EXPECT_FALSE(std::filesystem::exists(www + left)) << c.why << left;
      continue;
    }
    ASSERT_TRUE(st) << c.why << ": " << st.error().text;
    // Two downloads and one unpacking, in that order.
    ASSERT_EQ(cmds.size(), 3u) << c.why;
    // https is demanded for the first address and for every redirect, so a redirect cannot lead to
    // plain http. -f turns an HTTP error into a failure instead of saving the error page.
    const std::string https =
        "-fsSL --proto =https --proto-redir =https --max-redirs 10 "
        "--connect-timeout 15 ";
    // The archive may take 9 minutes and 256 MiB (268435456 bytes); the checksum file below gets
    // one minute and 4 KiB, which keeps a wrong answer from filling the disk.
    EXPECT_EQ(cmds[0].line,
              "curl " + https + "--max-time 540 --max-filesize 268435456 -o " + www +
                  "/pma.tmp.tar.gz -w %{url_effective} " +
                  "https://pma.test/downloads/phpMyAdmin-latest-all-languages.tar.gz");
    EXPECT_EQ(cmds[1].line, "curl " + https + "--max-time 60 --max-filesize 4096 -o " + www +
                                "/pma.tmp.sha256 " + kRelease + ".sha256");
    EXPECT_EQ(cmds[2].program, "bash");
    ASSERT_EQ(cmds[2].args.size(), 4u);
    // The www folder is passed as an argument of its own and not pasted into the script, so its
    // characters cannot be read as shell syntax.
    EXPECT_EQ(cmds[2].args[3], www);
    EXPECT_NE(cmds[2].args[1].find("tar -xzf pma.tmp.tar.gz -C pma.tmp"), std::string::npos);
  }
}

TEST_F(PMA, InstallWritesConfigPoolAndServerThenReloads) {
  installedPHP();
  // With 8.2 and 8.3 both present the pool has to land in 8.3 alone. The old pool file under 8.2
  // would otherwise claim the same socket.
  fakeInstalled("/etc/php/8.2/fpm/pool.d", "/usr/sbin/php-fpm8.2");
  writeFixture("/etc/php/8.2/fpm/pool.d/zeni_pma.conf", "old");
  downloaded();
  {
    std::scoped_lock lk(stateMu);
    // Five characters, so the installer has to pad the secret and save the padded form.
    state.Settings.PMASecret = "short";
    state.DBServers.push_back(
        {.Name = "mysql84", .Type = DBType::mysql, .Version = "8.4", .Port = 3307});
  }
  ASSERT_TRUE(installPMA()) << "";
  const std::string cfg = homeDir + "/www/phpmyadmin/config.inc.php";
  // Owned by root with group www-data, 0640 lets PHP read the secret without being able to change
  // the file.
  EXPECT_EQ(std::filesystem::status(cfg).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0640));
  std::string text = slurp(cfg);
  EXPECT_NE(text.find("'MySQL 8.4'"), std::string::npos);
  std::string secret;
  {
    std::scoped_lock lk(stateMu);
    secret = state.Settings.PMASecret;
  }
  EXPECT_EQ(secret.size(), 32u);  // the padded secret is kept
  // The config and the saved state must hold the same secret, although the padding is random.
  EXPECT_NE(text.find("'" + secret + "'"), std::string::npos);

  EXPECT_FALSE(std::filesystem::exists(rootDir + "/etc/php/8.2/fpm/pool.d/zeni_pma.conf"));
  EXPECT_EQ(slurp(rootDir + "/etc/php/8.3/fpm/pool.d/zeni_pma.conf"), renderPMAPool("www-data"));
  const std::string vhost = rootDir + "/etc/nginx/zenivolta/vhosts/000-zenivolta-pma.conf";
  // The proxy's key is random and its own: nothing phpMyAdmin's readers see leads to it.
  std::string key;
  {
    std::scoped_lock lk(stateMu);
    key = state.Settings.ProxyKey;
  }
  EXPECT_EQ(key.size(), 64u);
  // pmaProxyKey(secret) can be worked out by anyone who reads the config, so the stored key must
  // not equal it.
  EXPECT_NE(key, pmaProxyKey(secret));
  EXPECT_EQ(text.find(key), std::string::npos);
  EXPECT_EQ(pmaProxyKeyNow(), key);
  EXPECT_EQ(slurp(vhost), renderPMAVhost(homeDir, key));
  // This file holds the key in clear text, so it is closed to everyone but its owner.
  EXPECT_EQ(std::filesystem::status(vhost).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0600));
  for (auto d : {"/var/lib/zenivolta/phpmyadmin/sessions", "/var/lib/zenivolta/phpmyadmin/tmp"})
    EXPECT_TRUE(std::filesystem::is_directory(rootDir + d)) << d;

  auto l = lines();
  // Gives the position of the first exact match in the recorded commands, so the order of two
  // steps can be compared with EXPECT_LT. A missing line is reported by name.
  auto at = [&](const std::string& s) {
    auto it = std::find(l.begin(), l.end(), s);
    EXPECT_NE(it, l.end()) << s;
    return it - l.begin();
  };
  EXPECT_LT(at("chown www-data:www-data /var/lib/zenivolta/phpmyadmin/tmp"),
            at("chown root:www-data " + cfg));
  // Ownership has to be settled before PHP restarts, and PHP has to be restarted before nginx is
  // tested for its reload.
  EXPECT_LT(at("chown -R root:www-data " + homeDir + "/www/phpmyadmin"),
            at("systemctl restart php8.3-fpm"));
  EXPECT_LT(at("systemctl restart php8.3-fpm"), at("nginx -t"));
  for (const auto& x : l) EXPECT_EQ(x.find("bash"), std::string::npos) << "downloaded again: " << x;
}

// An installation from before the separate key: at start its internal server file gets a key
// of its own once nginx takes it; until then (and when nginx refuses) the derived one stays.
TEST_F(PMA, AnOlderInstallationGetsItsOwnProxyKeyAtStart) {
  downloaded();
  const std::string secret(32, 's');
  const std::string vhost = "/etc/nginx/zenivolta/vhosts/000-zenivolta-pma.conf";
  // The older form of the file carries the key derived from the secret; it is both the starting
  // point and what must remain after a refusal.
  const std::string legacy = renderPMAVhost(homeDir, pmaProxyKey(secret));
  // The refusal runs first. Each pass writes the old file and clears the stored key again, so the
  // second does not depend on what the first left behind.
  for (bool nginxTakesIt : {false, true}) {
    SCOPED_TRACE(nginxTakesIt);
    writeFixture(vhost, legacy);
    {
      std::scoped_lock lk(stateMu);
      state.Settings.PMASecret = secret;
      state.Settings.ProxyKey.clear();
    }
    answer = [&](const Cmd& c) {
      // Only nginx is made to fail, which stands for a configuration test it does not pass.
      return c.program == "nginx" && !nginxTakesIt ? failed("nginx", "test failed") : RunResult{};
    };
    upgradePMAProxyKey();
    std::string key;
    {
      std::scoped_lock lk(stateMu);
      key = state.Settings.ProxyKey;
    }
    if (!nginxTakesIt) {
      EXPECT_EQ(key, "");
      // With no stored key, pmaProxyKeyNow falls back to the derived one. That has to match the
      // restored file, or the panel's requests would get 403.
      EXPECT_EQ(pmaProxyKeyNow(), pmaProxyKey(secret));
      EXPECT_EQ(slurp(rootDir + vhost), legacy);
      continue;
    }
    EXPECT_EQ(key.size(), 64u);
    EXPECT_NE(key, pmaProxyKey(secret));
    EXPECT_EQ(pmaProxyKeyNow(), key);
    EXPECT_EQ(slurp(rootDir + vhost), renderPMAVhost(homeDir, key));
    // New keys are random, so a second replacement would show as a different value.
    upgradePMAProxyKey();  // once only
    EXPECT_EQ(pmaProxyKeyNow(), key);
  }
}
