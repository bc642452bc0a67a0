// The pure rules of databases: names, passwords, quoting, the SQL batches, sizes, container
// servers and the shell lines backups run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "databases/model.h"

using namespace zv;

namespace {

// Turns success into "", so one comparison checks both the verdict and the exact text.
std::string msg(const Status& s) {
  return s ? "" : s.error().text;
}

// Both checks accept the same characters; only the length limit differs, 64 for a base and 32 for
// a user.
const char* kNameMsg = "Имя базы: латиница, цифры и _";
const char* kUserMsg = "Имя пользователя БД: латиница, цифры и _, до 32 символов";

}  // namespace

TEST(DatabasesModel, NamesAndUsers) {
  struct Case {
    std::string value;
    bool nameOK, userOK;
  };
  // The lengths sit on both sides of each limit: 32 passes both checks, 33 and 64 only the base
  // name, 65 neither. "shop\n" guards against a pattern whose end anchor tolerates a trailing line
  // break.
  const std::vector<Case> cases = {
      {"shop", true, true},
      {"Shop_2024", true, true},
      {"_", true, true},
      {std::string(32, 'a'), true, true},
      {std::string(33, 'a'), true, false},
      {std::string(64, 'a'), true, false},
      {std::string(65, 'a'), false, false},
      {"", false, false},
      {"my-db", false, false},
      {"база", false, false},
      {"a b", false, false},
      {"a`b", false, false},
      {"a'b", false, false},
      {"a\\b", false, false},
      {"a.b", false, false},
      {"a%", false, false},
      {"a\nb", false, false},
      {"shop\n", false, false},
      {std::string("a\0b", 3), false, false},
      {"x`; DROP DATABASE mysql; -- ", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(msg(checkDBName(c.value)), c.nameOK ? "" : kNameMsg) << c.value;
    EXPECT_EQ(msg(checkDBUser(c.value)), c.userOK ? "" : kUserMsg) << c.value;
  }
}

TEST(DatabasesModel, ServerAccountsAreReserved) {
  // The comparison ignores case but the message repeats the name as typed. Only whole names are
  // reserved, so "rooter" below passes.
  for (std::string u : {"root", "ROOT", "mysql", "Mysql", "public"}) {
    auto s = checkDBUser(u);
    ASSERT_FALSE(s) << u;
    EXPECT_EQ(s.error().text, "Имя пользователя БД " + u + " зарезервировано сервером");
    EXPECT_TRUE(s.error().isUser());
  }
  EXPECT_TRUE(checkDBUser("rooter"));
  EXPECT_TRUE(checkDBUser("mysql_app"));
}

TEST(DatabasesModel, Passwords) {
  // The caller passes the text for a short password, since creating and changing word it
  // differently; 8 characters is the shortest accepted.
  EXPECT_TRUE(checkDBPassword("12345678", kCreatePassMsg));
  EXPECT_EQ(msg(checkDBPassword("1234567", kCreatePassMsg)), "Пароль БД — минимум 8 символов");
  EXPECT_EQ(msg(checkDBPassword("", kChangePassMsg)), "Пароль — минимум 8 символов");
  // Quotes, backslashes and line feeds are fine: they are quoted, never refused.
  EXPECT_TRUE(checkDBPassword("a'b\"c\\d;--\n", kCreatePassMsg));
  // The explicit length 9 matters: without it the literal would stop at the zero byte, leaving 4
  // characters that fail for being short. The zero byte has a message of its own, not the
  // caller's.
  EXPECT_EQ(msg(checkDBPassword(std::string("abcd\0efgh", 9), kCreatePassMsg)),
            "Пароль БД не может содержать нулевой символ");
}

TEST(DatabasesModel, SqlStr) {
  struct Case {
    std::string in, out;
  };
  // A quote is doubled and a backslash escaped with another, so \' becomes \\'' and neither can
  // close the literal. Line breaks turn into \n and \r, which keeps a statement on one line, while
  // double quotes, backticks, % and _ pass unchanged.
  const std::vector<Case> cases = {
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", "'it''s'"},
      {"a\\b", "'a\\\\b'"},
      {"\\'", "'\\\\'''"},
      {"x'; DROP USER root; --", "'x''; DROP USER root; --'"},
      {"l1\nl2\r", "'l1\\nl2\\r'"},
      {std::string("a\0b", 3), "'ab'"},
      {"\"`%_", "'\"`%_'"},
      {"пароль", "'пароль'"},
  };
  for (const auto& c : cases) EXPECT_EQ(sqlStr(c.in), c.out) << c.in;
}

TEST(DatabasesModel, Charsets) {
  struct Case {
    std::string in, name, collation;
  };
  // The charset goes into CREATE DATABASE without quotes, so anything but an exact, case-sensitive
  // match falls back to utf8mb4 and the caller's text never reaches the SQL.
  const std::vector<Case> cases = {
      {"utf8mb4", "utf8mb4", "utf8mb4_unicode_ci"}, {"utf8", "utf8", "utf8_general_ci"},
      {"cp1251", "cp1251", "cp1251_general_ci"},    {"latin1", "latin1", "latin1_swedish_ci"},
      {"koi8r", "utf8mb4", "utf8mb4_unicode_ci"},   {"", "utf8mb4", "utf8mb4_unicode_ci"},
      {"UTF8", "utf8mb4", "utf8mb4_unicode_ci"},    {"utf8; DROP", "utf8mb4", "utf8mb4_unicode_ci"},
  };
  for (const auto& c : cases) {
    Charset cs = charsetFor(c.in);
    EXPECT_EQ(cs.name, c.name) << c.in;
    EXPECT_EQ(cs.collation, c.collation) << c.in;
  }
}

TEST(DatabasesModel, Batches) {
  // CREATE USER IF NOT EXISTS leaves an existing account with its old password, so the ALTER USER
  // after it is what makes the given password hold in both cases.
  EXPECT_EQ(createDBSQL("shop", "shop", "localhost", "pa'ss", charsetFor("cp1251")),
            "CREATE DATABASE `shop` CHARACTER SET cp1251 COLLATE cp1251_general_ci;\n"
            "CREATE USER IF NOT EXISTS 'shop'@'localhost' IDENTIFIED BY 'pa''ss';\n"
            "ALTER USER 'shop'@'localhost' IDENTIFIED BY 'pa''ss';\n"
            "GRANT ALL PRIVILEGES ON `shop`.* TO 'shop'@'localhost';\n"
            "FLUSH PRIVILEGES;\n");
  const std::string u = "app";
  EXPECT_EQ(dropDBSQL("shop", &u, "%"),
            "DROP DATABASE IF EXISTS `shop`;\nDROP USER IF EXISTS 'app'@'%';\n");
  // A null user means the account is to stay, and only the base is dropped.
  EXPECT_EQ(dropDBSQL("shop", nullptr, "localhost"), "DROP DATABASE IF EXISTS `shop`;\n");
  EXPECT_EQ(passwordSQL("app", "localhost", "new\\pass"),
            "ALTER USER 'app'@'localhost' IDENTIFIED BY 'new\\\\pass'; FLUSH PRIVILEGES;");
  // An empty server name is the main server, whose clients are local. Those of a container come in
  // through its published port, so its accounts accept any host.
  EXPECT_EQ(dbHost(""), "localhost");
  EXPECT_EQ(dbHost("mysql84"), "%");
}

TEST(DatabasesModel, Sizes) {
  // A line needs exactly one tab to count: "three" has two and "noTab" none, so both are skipped.
  // A value that is not a whole number, NULL or 12x, keeps its base in the map with size 0.
  auto m = parseSizes(
      "shop\t16384\n"
      "empty\tNULL\n"
      "odd\t12x\n"
      "three\t1\t2\n"
      "noTab\n"
      "\n"
      "big\t9007199254740993\r\n");
  EXPECT_EQ(m.size(), 4u);
  EXPECT_EQ(m["shop"], 16384);
  EXPECT_EQ(m["empty"], 0);
  EXPECT_EQ(m["odd"], 0);
  // This is 2^53 + 1, which a double cannot hold, so a parser going through floating point would
  // be off by one. The line also ends in CRLF, and the CR must not spoil the number.
  EXPECT_EQ(m["big"], 9007199254740993);
  // count, unlike operator[], does not insert the key it looks for.
  EXPECT_FALSE(m.count("three"));
  EXPECT_TRUE(parseSizes("").empty());
}

TEST(DatabasesModel, ServerNamesVersionsAndPorts) {
  EXPECT_TRUE(knownDBVersion("mysql", "8.4"));
  EXPECT_TRUE(knownDBVersion("mariadb", "10.11"));
  // The version is looked up within its type: 10.11 is known for mariadb and refused for mysql.
  EXPECT_FALSE(knownDBVersion("mysql", "8.1"));
  EXPECT_FALSE(knownDBVersion("mysql", "10.11"));
  EXPECT_FALSE(knownDBVersion("postgres", "16"));
  EXPECT_FALSE(knownDBVersion("", ""));
  EXPECT_EQ(dbServerName(DBType::mariadb, "10.11"), "mariadb1011");
  EXPECT_EQ(containerName("mariadb1011"), "zeni-db-mariadb1011");
  EXPECT_EQ(dbDataDir("mariadb1011"), "/var/lib/zenivolta-db/mariadb1011");
  EXPECT_EQ(dbTypeTitle(DBType::mysql), "MySQL");
  EXPECT_EQ(dbTypeTitle(DBType::mariadb), "MariaDB");

  std::vector<DBServer> s;
  EXPECT_EQ(nextDBPort(s), 3307);
  s.push_back(DBServer{.Name = "a", .Port = 3307});
  s.push_back(DBServer{.Name = "b", .Port = 3309});
  // The lowest free port from 3307 up is taken, so the gap between 3307 and 3309 is filled first.
  // With 3307 to 3309 in use the next is 3310, and once the server on 3307 is gone that port is
  // given out again.
  EXPECT_EQ(nextDBPort(s), 3308);
  s.push_back(DBServer{.Name = "c", .Port = 3308});
  EXPECT_EQ(nextDBPort(s), 3310);
  s.erase(s.begin());
  EXPECT_EQ(nextDBPort(s), 3307);
}

TEST(DatabasesModel, CommandLinesKeepPasswordsInTheEnvironment) {
  DBServer maria{.Name = "mariadb1011",
                 .Type = DBType::mariadb,
                 .Version = "10.11",
                 .Port = 3308,
                 .RootPass = "S3cr3t'pass"};
  DBServer my{
      .Name = "mysql84", .Type = DBType::mysql, .Version = "8.4", .Port = 3307, .RootPass = "R00t"};

  // A null server means the main one, reached by the local client with no password in the
  // environment.
  Cmd main = sqlCommand(nullptr);
  EXPECT_EQ(main.program, "mysql");
  EXPECT_EQ(main.args, (std::vector<std::string>{"-N", "-B"}));
  EXPECT_TRUE(main.env.empty());

  // "-e MYSQL_PWD" without a value makes docker copy the variable from its own environment, so the
  // password stays out of the argument list, which other users can see in ps.
  Cmd c = sqlCommand(&maria);
  EXPECT_EQ(c.program, "docker");
  EXPECT_EQ(c.args,
            (std::vector<std::string>{"exec", "-i", "-e", "MYSQL_PWD", "zeni-db-mariadb1011",
                                      "mariadb", "-uroot", "-N", "-B"}));
  EXPECT_EQ(c.env, (std::vector<std::string>{"MYSQL_PWD=S3cr3t'pass"}));
  // Index 5 is the client program right after the container name, and it follows the server type.
  EXPECT_EQ(sqlCommand(&my).args[5], "mysql");

  Cmd run = dockerRunCommand(my);
  EXPECT_EQ(run.args,
            (std::vector<std::string>{
                "run", "-d", "--name", "zeni-db-mysql84", "--restart", "unless-stopped", "-p",
                "127.0.0.1:3307:3306", "-e", "MYSQL_ROOT_PASSWORD", "-v",
                "/var/lib/zenivolta-db/mysql84:/var/lib/mysql", "mysql:8.4",
                "--character-set-server=utf8mb4", "--collation-server=utf8mb4_unicode_ci"}));
  EXPECT_EQ(run.env, (std::vector<std::string>{"MYSQL_ROOT_PASSWORD=R00t"}));
  // Index 9 is the variable after -e, and index 12 below is the image; both depend on the server
  // type.
  EXPECT_EQ(dockerRunCommand(maria).args[9], "MARIADB_ROOT_PASSWORD");
  EXPECT_EQ(dockerRunCommand(maria).args[12], "mariadb:10.11");
  for (const auto* s : {&maria, &my})
    for (const auto& cmd : {sqlCommand(s), dockerRunCommand(*s)})
      for (const auto& a : cmd.args) EXPECT_EQ(a.find(s->RootPass), std::string::npos) << a;
}

TEST(DatabasesModel, DumpAndImportLines) {
  DBServer maria{.Name = "mariadb1011", .Type = DBType::mariadb, .RootPass = "pw"};
  DBServer my{.Name = "mysql57", .Type = DBType::mysql, .RootPass = "pw2"};
  const std::string opts =
      "--single-transaction --quick --routines --triggers --default-character-set=utf8mb4";

  // For the main server the line is a plain mysqldump; for a container only the dump program runs
  // inside, while the redirection is done by the host's shell, so the path is a host path.
  ShellLine d = dumpLine(nullptr, "shop", "/var/backups/shop.sql");
  EXPECT_EQ(d.line, "mysqldump " + opts + " shop > /var/backups/shop.sql");
  EXPECT_TRUE(d.env.empty());
  d = dumpLine(&maria, "shop", "/b/shop.sql");
  EXPECT_EQ(d.line, "docker exec -e MYSQL_PWD zeni-db-mariadb1011 mariadb-dump -uroot " + opts +
                        " shop > /b/shop.sql");
  EXPECT_EQ(d.env, (std::vector<std::string>{"MYSQL_PWD=pw"}));
  // The dump tool depends on the type: mariadb-dump for MariaDB, mysqldump for MySQL.
  EXPECT_NE(dumpLine(&my, "shop", "/b/x.sql").line.find(" mysqldump -uroot "), std::string::npos);

  EXPECT_EQ(importLine(nullptr, "shop", "/b/shop.sql").line, "mysql shop < /b/shop.sql");
  // Importing needs -i, because without it docker exec does not pass stdin on and the file would
  // never reach the client.
  ShellLine i = importLine(&my, "shop", "/b/shop.sql");
  EXPECT_EQ(i.line, "docker exec -i -e MYSQL_PWD zeni-db-mysql57 mysql -uroot shop < /b/shop.sql");
  EXPECT_EQ(i.env, (std::vector<std::string>{"MYSQL_PWD=pw2"}));

  // A path holding shell syntax arrives as one quoted word.
  EXPECT_EQ(importLine(nullptr, "shop", "/b/a b;$(x)'.sql").line,
            "mysql shop < '/b/a b;$(x)'\\''.sql'");
}
