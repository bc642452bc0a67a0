/*
 * Checks the functions of system/model.h by value alone: each test hands in text, raw address
 * bytes or flags and compares the result, with no fixture and no command run. The larger tests are
 * tables of cases walked by one loop, so a new rule usually means a new row. Rows that must be
 * refused sit beside rows that must pass, since much of this input decides which service is acted
 * on or what goes into a system file. Expected Russian messages and rendered files are compared as
 * literal text, so rewording either one breaks a test here.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "system/model.h"

using namespace zv;

TEST(SystemModel, ServiceNamesAndActions) {
  struct Case {
    std::string name, action;
    ServiceEnv env;
    bool ok;
  };
  // Each environment sets at most one flag and leaves the others at their defaults, so a row that
  // passes under rhel, mail or ols but fails under deb shows that this one flag admits the name.
  const ServiceEnv deb{}, rhel{.rhel = true}, mail{.mailReady = true}, ols{.olsManaged = true};
  const std::vector<Case> cases = {
      {"nginx", "restart", deb, true},
      {"mariadb", "stop", deb, true},
      {"pure-ftpd", "start", deb, true},
      {"named", "reload", deb, true},
      {"cron", "restart", deb, true},
      {"crond", "restart", deb, false},
      {"crond", "restart", rhel, true},
      {"cron", "restart", rhel, true},  // the table name stays admitted on RHEL
      {"apache2", "reload", deb, true},
      {"httpd", "reload", deb, false},
      {"httpd", "reload", rhel, true},
      {"lsws", "restart", deb, false},
      {"lsws", "restart", ols, true},
      {"postfix", "restart", deb, false},  // mail not set up yet
      {"postfix", "restart", mail, true},
      {"dovecot", "reload", mail, true},
      {"opendkim", "stop", mail, true},
      {"php8.3-fpm", "restart", deb, true},
      {"php83-php-fpm", "restart", rhel, true},
      {"php-fpm", "restart", deb, false},         // no version in it
      {"phpmyadmin-fpm", "restart", deb, false},  // ends with -fpm, no version
      {"--host=evil-php8.3-fpm", "restart", deb, false},
      {"php8.3-fpm; reboot", "restart", deb, false},
      {"ssh", "stop", deb, false},
      {"", "restart", deb, false},
      {"NGINX", "restart", deb, false},
      {"nginx", "enable", deb, false},
      {"nginx", "kill", deb, false},
      {"nginx", "", deb, false},
      {"nginx", "Restart", deb, false},
  };
  for (const auto& c : cases) {
    auto s = admitServiceAction(c.name, c.action, c.env);
    EXPECT_EQ(bool(s), c.ok) << c.name << " " << c.action;
    // The admitted action comes back as an enum; turning it into text again must give the word
    // that was asked for, so a restart cannot be taken for a reload.
    if (s) EXPECT_EQ(enumString(*s), c.action) << c.name;
    if (!s) {
      // A bad name and a bad action give the same message, marked as a user error.
      EXPECT_EQ(s.error().text, "Недопустимое действие");
      EXPECT_TRUE(s.error().isUser());
    }
  }
  // The position counts here: entry 3 is the cron service, and only its name is compared between
  // the two families. Putting a service before it in the table breaks these lines.
  EXPECT_EQ(managedServices(true)[3].name, "crond");
  EXPECT_EQ(managedServices(false)[3].name, "cron");
  EXPECT_EQ(managedServices(false).size(), 5u);
}

TEST(SystemModel, KernelFiles) {
  // The fraction is dropped, not rounded: 12345.99 gives 12345. Empty, non-numeric and negative
  // text all give 0 instead of an error.
  EXPECT_EQ(parseUptime("12345.99 40000.10\n"), 12345);
  EXPECT_EQ(parseUptime(""), 0);
  EXPECT_EQ(parseUptime("garbage"), 0);
  EXPECT_EQ(parseUptime("-5 1"), 0);
  const std::string cpuinfo =
      "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t:  Intel(R) Xeon(R) CPU @ 2.20GHz \n"
      "processor\t: 1\nmodel name\t: other\n";
  // The first "model name" line wins over the second processor's, and the blanks around its value
  // are trimmed.
  EXPECT_EQ(parseCPUModel(cpuinfo), "Intel(R) Xeon(R) CPU @ 2.20GHz");
  EXPECT_EQ(parseCPUModel("processor : 0\nFeatures : fp asimd\n"), "");  // many ARM kernels
  EXPECT_EQ(archName("x86_64"), "amd64");
  EXPECT_EQ(archName("aarch64"), "arm64");
  EXPECT_EQ(archName("armv7l"), "arm");
  EXPECT_EQ(archName("i686"), "386");
  // This name comes back as it went in, unlike the four above it.
  EXPECT_EQ(archName("riscv64"), "riscv64");
  EXPECT_EQ(versionLine("  nginx version: nginx/1.22.1  \nmore"), "nginx version: nginx/1.22.1");
  // Cut at 90 bytes, never inside a character.
  std::string ru;
  // The letter takes two bytes in UTF-8, so 60 of them make 120 bytes, over the limit of 90. An
  // odd length after the cut would mean half a letter was left at the end.
  for (int i = 0; i < 60; i++) ru += "я";
  std::string cut = versionLine(ru);
  EXPECT_LE(cut.size(), 90u);
  EXPECT_EQ(cut.size() % 2, 0u);
}

TEST(SystemModel, AddressesAndMasks) {
  // inet_pton writes network order, so b[0] is the first octet, the same order in which the tested
  // functions read the bytes.
  auto v4 = [](const char* s) {
    std::vector<uint8_t> b(4);
    inet_pton(AF_INET, s, b.data());
    return b;
  };
  auto v6 = [](const char* s) {
    std::vector<uint8_t> b(16);
    inet_pton(AF_INET6, s, b.data());
    return b;
  };
  struct Mask {
    std::vector<uint8_t> m;
    int want;
  };
  for (const auto& c : std::vector<Mask>{{v4("255.255.255.0"), 24},
                                         {v4("255.255.255.255"), 32},
                                         {v4("0.0.0.0"), 0},
                                         {v4("255.255.254.0"), 23},
                                         {v4("255.0.255.0"), 0},
                                         {v4("255.255.255.1"), 0},
                                         {v6("ffff:ffff:ffff:ffff::"), 64},
                                         {v6("ffff:ffff:ffff:ff80::"), 57},
                                         {v6("ffff::1"), 0}})
    EXPECT_EQ(prefixLength(c.m.data(), c.m.size()), c.want);

  struct Scope {
    std::vector<uint8_t> a;
    std::string want;
  };
  for (const auto& c : std::vector<Scope>{{v4("10.1.2.3"), "частный"},
                                          {v4("172.16.0.1"), "частный"},
                                          {v4("172.32.0.1"), "публичный"},
                                          {v4("192.168.1.1"), "частный"},
                                          {v4("169.254.3.4"), "link-local"},
                                          {v4("192.0.2.10"), "публичный"},
                                          {v6("fd00::1"), "частный"},
                                          {v6("fe80::1"), "link-local"},
                                          {v6("2001:db8::1"), "публичный"},
                                          {v6("::ffff:10.0.0.1"), "частный"}})
    EXPECT_EQ(scopeText(addressScope(c.a.data(), c.a.size())), c.want) << c.want;
  auto lo6 = v6("::1"), lo4 = v4("127.0.0.2"), mapped = v6("::ffff:127.0.0.1"), pub = v4("8.8.8.8");
  EXPECT_TRUE(isLoopback(lo6.data(), 16));
  EXPECT_TRUE(isLoopback(lo4.data(), 4));
  EXPECT_TRUE(isLoopback(mapped.data(), 16));
  EXPECT_FALSE(isLoopback(pub.data(), 4));
  EXPECT_TRUE(isV4Mapped(mapped.data(), 16));
}

TEST(SystemModel, TerminalMessages) {
  struct Case {
    std::string data;
    bool text;
    TermMessage::Kind kind;
    uint16_t cols = 0, rows = 0;
  };
  // A message has three outcomes: a resize with usable sizes, a badResize when the type is resize
  // but a size is missing or unusable, and input for everything else, which counts as typed text.
  // Sizes must be whole numbers from 1 to 65535. 65536 would become 0 if it were simply narrowed
  // to uint16_t, so the range has to be checked before the conversion.
  const std::vector<Case> cases = {
      {R"({"type":"resize","cols":120,"rows":40})", true, TermMessage::resize, 120, 40},
      {R"({"Type":"resize","cols":80,"rows":24})", true, TermMessage::input},    // keys as sent
      {R"({"type":"resize","cols":120,"rows":40})", false, TermMessage::input},  // binary: typed
      {R"({"type":"other"})", true, TermMessage::input},
      {R"({"type":"resize")", true, TermMessage::input},  // not JSON
      {"{", true, TermMessage::input},
      {"ls -l\r", true, TermMessage::input},
      {"", true, TermMessage::input},
      {R"([{"type":"resize"}])", true, TermMessage::input},
      {R"( {"type":"resize","cols":1,"rows":1})", true, TermMessage::input},  // must begin with {
      {R"({"type":"resize","cols":65535,"rows":65535})", true, TermMessage::resize, 65535, 65535},
      {R"({"type":"resize","cols":65536,"rows":40})", true, TermMessage::badResize},
      {R"({"type":"resize","cols":0,"rows":40})", true, TermMessage::badResize},
      {R"({"type":"resize","cols":-1,"rows":40})", true, TermMessage::badResize},
      {R"({"type":"resize","cols":1e300,"rows":40})", true, TermMessage::badResize},
      {R"({"type":"resize","cols":"80","rows":40})", true, TermMessage::badResize},
      {R"({"type":"resize","cols":80.5,"rows":40})", true, TermMessage::badResize},
      {R"({"type":"resize","cols":80})", true, TermMessage::badResize},
      {R"({"type":"resize","cols":99999999999999999999999,"rows":1})", true,
       TermMessage::badResize},
  };
  for (const auto& c : cases) {
    TermMessage m = parseTermMessage(c.data, c.text);
    EXPECT_EQ(m.kind, c.kind) << c.data;
    // The sizes are compared for resize rows only; the other rows leave them at their defaults.
    if (c.kind == TermMessage::resize) {
      EXPECT_EQ(m.cols, c.cols) << c.data;
      EXPECT_EQ(m.rows, c.rows) << c.data;
    }
  }
}

TEST(SystemModel, SetupWordAndFiles) {
  const std::vector<std::string> versions = {"7.4", "8.2", "8.3"};
  EXPECT_TRUE(checkSetupWord("8.2", versions));
  EXPECT_TRUE(checkSetupWord("none", versions));
  // The word must match an entry exactly: "8.3 " with its blank and "NONE" in capitals are
  // refused, not tidied up.
  for (std::string bad : {"", "8.9", "8", "8.3 ", "NONE", "8.3;reboot", "--help"}) {
    auto s = checkSetupWord(bad, versions);
    ASSERT_FALSE(s) << bad;
    EXPECT_NE(s.error().text.find("7.4, 8.2, 8.3 или none"), std::string::npos) << s.error().text;
  }
  // copytruncate empties the log in place, so a program that holds the file open goes on writing
  // to it without being told to reopen.
  EXPECT_EQ(renderLogrotate(),
            "/var/log/zenivolta/sites/*/*.log {\n    daily\n    rotate 14\n    compress\n"
            "    delaycompress\n    missingok\n    notifempty\n    copytruncate\n}\n");
  // /run is normally emptied at boot, so its folder has to be made again at each start. The parent
  // log folder is listed before its child.
  EXPECT_EQ(renderTmpfiles(),
            "d /run/zenivolta-php 0755 root root -\nd /var/log/zenivolta 0755 root root -\n"
            "d /var/log/zenivolta/sites 0755 root root -\n");
}

TEST(SystemModel, UnitKeepsTheFlagsThatDiffer) {
  const std::string head =
      "[Unit]\nDescription=ZENIVOLTA — панель управления сервером\nAfter=network.target\n\n"
      "[Service]\n";
  const std::string tail =
      "Restart=always\nRestartSec=3\nLimitNOFILE=65535\n\n[Install]\nWantedBy=multi-user.target\n";
  // Both values are the defaults here, so the command line carries no flags. The next two cases
  // show each flag appearing once its value differs.
  EXPECT_EQ(renderUnit("/usr/local/zenivolta", ":3333"),
            head + "ExecStart=/usr/local/zenivolta/zenivolta\n" + tail);
  EXPECT_EQ(renderUnit("/opt/zv", "127.0.0.1:3333"),
            head + "ExecStart=/opt/zv/zenivolta -home /opt/zv -listen 127.0.0.1:3333\n" + tail);
  EXPECT_EQ(renderUnit("/usr/local/zenivolta", "[::1]:8443"),
            head + "ExecStart=/usr/local/zenivolta/zenivolta -listen [::1]:8443\n" + tail);
  // Blanks, quotes, specifiers and variables survive systemd's reading of the line.
  EXPECT_EQ(systemdWord("/srv/my panel"), "\"/srv/my panel\"");
  EXPECT_EQ(systemdWord("/srv/a\"b\\c"), "\"/srv/a\\\"b\\\\c\"");
  // systemd expands % specifiers and $ variables in this line; doubling the sign makes it stand
  // for itself.
  EXPECT_EQ(systemdWord("/srv/100%"), "\"/srv/100%%\"");
  EXPECT_EQ(systemdWord("/srv/$HOME"), "\"/srv/$$HOME\"");
}
