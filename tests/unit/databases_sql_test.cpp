// Databases against a recording runner: what reaches the client (arguments, SQL on standard
// input, environment), what is recorded in the state and when, and every refusal.
#include <algorithm>

#include "databases/databases.h"
#include "unit/databases_fixture.h"

using namespace zv;
using zv::testing::DBFixture;

namespace {

// Runs the database operations against a scripted runner, so no MySQL client or container is
// started. A test may set `answer` to choose what a command returns, then calls createDB, dropDB,
// setDBPassword, dbSizes or a dump or import builder. It judges the call by its result, by
// commands() for what was run, and by dbs() for what was recorded. forget() drops the commands
// gathered so far, so later indexes count from there. The helpers hold stateMu just for their own
// bodies, so the operations are called with it free.
class DatabasesSQL : public DBFixture {
 protected:
  // Returns a copy made under the lock, so a test can index it after the mutex is released.
  std::vector<DB> dbs() {
    std::scoped_lock lk(stateMu);
    return state.DBs;
  }
  // Puts the server straight into the state, without creating a container. The type and status
  // texts are unwrapped from enumFrom without a check, so pass spellings the enums know; the empty
  // status is one of them.
  void addServer(const std::string& name, const std::string& type, int64_t port,
                 const std::string& pass, const std::string& status = "") {
    std::scoped_lock lk(stateMu);
    state.DBServers.push_back(DBServer{.Name = name,
                                       .Type = enumFrom<DBType>(type).value(),
                                       .Version = "x",
                                       .Port = port,
                                       .RootPass = pass,
                                       .Status = enumFrom<DBServerStatus>(status).value()});
  }
};

}  // namespace

// No user is given, so the account takes the database's name. The password is pa'ss\word at run
// time, and the SQL literal doubles both the quote and the backslash: pa''ss\\word.
TEST_F(DatabasesSQL, CreateRunsOneBatchThenRecords) {
  NewDB n{.name = "shop",
          .password = "pa'ss\\word",
          .owner = "shop",
          .site = "shop.example.com",
          .charset = "latin1"};
  ASSERT_TRUE(createDB(n));
  auto c = commands();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].line, "mysql -N -B");
  // The probe goes first, in a run of its own. Its empty answer means the name is free, and then
  // the batch is sent.
  EXPECT_EQ(c[0].input, "SHOW DATABASES LIKE 'shop';");
  EXPECT_EQ(c[1].line, "mysql -N -B");
  // CREATE USER IF NOT EXISTS leaves an existing account's password alone. The ALTER USER after it
  // makes the given password hold in both cases.
  EXPECT_EQ(c[1].input,
            "CREATE DATABASE `shop` CHARACTER SET latin1 COLLATE latin1_swedish_ci;\n"
            "CREATE USER IF NOT EXISTS 'shop'@'localhost' IDENTIFIED BY 'pa''ss\\\\word';\n"
            "ALTER USER 'shop'@'localhost' IDENTIFIED BY 'pa''ss\\\\word';\n"
            "GRANT ALL PRIVILEGES ON `shop`.* TO 'shop'@'localhost';\n"
            "FLUSH PRIVILEGES;\n");
  auto d = dbs();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].Name, "shop");
  EXPECT_EQ(d[0].User, "shop");
  EXPECT_EQ(d[0].Owner, "shop");
  EXPECT_EQ(d[0].Site, "shop.example.com");
  EXPECT_EQ(d[0].Server, "");
  EXPECT_FALSE(d[0].Created.isZero());
}

TEST_F(DatabasesSQL, RefusalsChangeNothingAndRunNothing) {
  struct Case {
    NewDB in;
    std::string error;
  };
  // The password with a zero byte needs its explicit length, 4 + 1 + 4 = 9, because a plain
  // literal would stop at the zero. The literal is also split there: written together, \056 would
  // be read as one octal escape.
  const std::vector<Case> cases = {
      {{.name = std::string(65, 'a'), .password = "12345678"}, "Имя базы: латиница, цифры и _"},
      {{.name = "my-db", .password = "12345678"}, "Имя базы: латиница, цифры и _"},
      {{.name = "x`; DROP DATABASE mysql; --", .password = "12345678"},
       "Имя базы: латиница, цифры и _"},
      // The user inherits a 40-character name and is too long for an account.
      {{.name = std::string(40, 'a'), .password = "12345678"},
       "Имя пользователя БД: латиница, цифры и _, до 32 символов"},
      {{.name = "ok", .user = "u'@'%", .password = "12345678"},
       "Имя пользователя БД: латиница, цифры и _, до 32 символов"},
      {{.name = "ok", .user = "root", .password = "12345678"},
       "Имя пользователя БД root зарезервировано сервером"},
      // The name is checked before the password.
      {{.name = "bad name", .password = "1"}, "Имя базы: латиница, цифры и _"},
      {{.name = "ok", .password = "1234567"}, "Пароль БД — минимум 8 символов"},
      {{.name = "ok",
        .password = std::string("1234\0"
                                "5678",
                                9)},
       "Пароль БД не может содержать нулевой символ"},
      {{.server = "mysql84", .name = "ok", .password = "12345678"}, "Нет сервера БД mysql84"},
  };
  for (const auto& c : cases) {
    auto s = createDB(c.in);
    ASSERT_FALSE(s) << c.in.name;
    EXPECT_EQ(s.error().text, c.error);
    // isUser() marks an error caused by the input; a failure of the client itself gives false, as
    // the failed batch below shows.
    EXPECT_TRUE(s.error().isUser());
  }
  // Checked after the loop, so it covers all the cases: input is refused before even the SHOW
  // DATABASES probe.
  EXPECT_TRUE(commands().empty());
  EXPECT_TRUE(dbs().empty());
}

TEST_F(DatabasesSQL, ExistingNamesAreRefused) {
  ASSERT_TRUE(createDB({.name = "shop", .password = "12345678"}));
  forget();
  auto again = createDB({.name = "shop", .password = "12345678"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "База shop уже есть");
  // The record in the state is enough to refuse, so the server is not asked.
  EXPECT_TRUE(commands().empty());

  // "_" is a wildcard: a listing of other names is not an existing database.
  answer = [](const Cmd& c) {
    // Both listed names fit the pattern ab_c, but neither equals it, so the answer has to be
    // compared by exact name.
    return c.input.starts_with("SHOW") ? output("ab1c\nabxc") : RunResult{};
  };
  EXPECT_TRUE(createDB({.name = "ab_c", .password = "12345678"}));
  answer = [](const Cmd& c) { return c.input.starts_with("SHOW") ? output("blog") : RunResult{}; };
  auto there = createDB({.name = "blog", .password = "12345678"});
  ASSERT_FALSE(there);
  EXPECT_EQ(there.error().text, "База blog уже есть на сервере");
  // An error of the probe is no answer: creation goes on.
  answer = [](const Cmd& c) {
    // The failed run carries the wanted name in its text. Reading that text without looking at the
    // exit status would refuse the creation.
    return c.input.starts_with("SHOW") ? failed("mysql", "blog") : RunResult{};
  };
  EXPECT_TRUE(createDB({.name = "blog", .password = "12345678"}));
  // shop, ab_c and blog; the refused attempt at blog added no record.
  EXPECT_EQ(dbs().size(), 3u);
}

TEST_F(DatabasesSQL, AFailedBatchRecordsNothing) {
  // The probe still succeeds here, so the failure comes from the batch, after all checks have
  // passed.
  answer = [](const Cmd& c) {
    return c.input.starts_with("CREATE") ? failed("mysql", "ERROR 1007 (HY000): database exists")
                                         : RunResult{};
  };
  auto s = createDB({.name = "shop", .password = "12345678"});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text.starts_with("mysql: exit status ")) << s.error().text;
  EXPECT_FALSE(s.error().isUser());
  EXPECT_TRUE(dbs().empty());
}

TEST_F(DatabasesSQL, ContainerServerGetsPasswordOnlyInEnvironment) {
  addServer("mariadb1011", "mariadb", 3307, "R00t-S3cret");
  ASSERT_TRUE(createDB(
      {.server = "mariadb1011", .name = "app", .user = "appuser", .password = "12345678"}));
  for (const auto& c : commands()) {
    // With -e and a bare variable name, docker copies the value from its own environment. The
    // password therefore stays out of the argument list, which other processes could read.
    EXPECT_EQ(c.line, "docker exec -i -e MYSQL_PWD zeni-db-mariadb1011 mariadb -uroot -N -B");
    EXPECT_EQ(c.env, (std::vector<std::string>{"MYSQL_PWD=R00t-S3cret"}));
    EXPECT_EQ(c.input.find("R00t-S3cret"), std::string::npos);
  }
  // The account's host is % here, where the local server's accounts get localhost.
  EXPECT_NE(commands().back().input.find("'appuser'@'%'"), std::string::npos);
  EXPECT_EQ(dbs().at(0).Server, "mariadb1011");
}

TEST_F(DatabasesSQL, SharedUserSurvivesUntilItsLastDatabase) {
  addServer("mysql84", "mysql", 3307, "p");
  ASSERT_TRUE(createDB({.name = "one", .user = "app", .password = "12345678"}));
  ASSERT_TRUE(createDB({.name = "two", .user = "app", .password = "87654321"}));
  // The same name on another server is another account.
  ASSERT_TRUE(
      createDB({.server = "mysql84", .name = "three", .user = "app", .password = "12345678"}));
  // Three databases now use the name app: one and two on the local server, three on mysql84.
  forget();

  // The second argument asks for the user to go too, but two still uses app on the same server, so
  // just the database is dropped.
  ASSERT_TRUE(dropDB("one", true));
  EXPECT_EQ(commands().back().input, "DROP DATABASE IF EXISTS `one`;\n");
  // No local database uses app any more, and the record of three on mysql84 does not count, so the
  // account goes as well.
  ASSERT_TRUE(dropDB("two", true));
  EXPECT_EQ(commands().back().input,
            "DROP DATABASE IF EXISTS `two`;\nDROP USER IF EXISTS 'app'@'localhost';\n");
  // With false the account stays, though this was its last database on that server.
  ASSERT_TRUE(dropDB("three", false));
  EXPECT_EQ(commands().back().input, "DROP DATABASE IF EXISTS `three`;\n");
  EXPECT_EQ(commands().back().line.substr(0, 6), "docker");
  EXPECT_TRUE(dbs().empty());

  auto none = dropDB("three", true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "База не найдена");
}

TEST_F(DatabasesSQL, AFailedDropKeepsTheRecordInPlace) {
  for (auto n : {"a", "b", "c"}) ASSERT_TRUE(createDB({.name = n, .password = "12345678"}));
  answer = [](const Cmd&) { return failed("mysql", "ERROR 2002 (HY000): Can't connect"); };
  EXPECT_FALSE(dropDB("b", true));
  EXPECT_EQ(dbs().size(), 3u);
  // Without a script the runner succeeds again, so the same drop can be repeated. It finds b
  // because the failure left its record.
  answer = nullptr;
  ASSERT_TRUE(dropDB("b", true));
  auto d = dbs();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].Name, "a");
  EXPECT_EQ(d[1].Name, "c");
}

TEST_F(DatabasesSQL, PasswordChange) {
  ASSERT_TRUE(createDB({.name = "shop", .user = "shopu", .password = "12345678"}));
  forget();
  // The password has a quote and a real line break. In the SQL the quote is doubled and the break
  // becomes a backslash and n, while the caller gets the password back unescaped.
  auto p = setDBPassword("shop", "new'pass\n1");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "new'pass\n1");
  EXPECT_EQ(commands().at(0).input,
            "ALTER USER 'shopu'@'localhost' IDENTIFIED BY 'new''pass\\n1'; FLUSH PRIVILEGES;");

  // An empty password asks for a generated one, returned so that it can be shown.
  auto fresh = setDBPassword("shop", "");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->size(), 16u);

  auto shortPw = setDBPassword("shop", "1234567");
  ASSERT_FALSE(shortPw);
  EXPECT_EQ(shortPw.error().text, "Пароль — минимум 8 символов");
  auto missing = setDBPassword("nope", "12345678");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "База не найдена");
  // One command for the given password and one for the generated one; the two refusals ran
  // nothing.
  EXPECT_EQ(commands().size(), 2u);

  answer = [](const Cmd&) { return failed("mysql", "ERROR 1396"); };
  EXPECT_FALSE(setDBPassword("shop", "12345678"));
}

TEST_F(DatabasesSQL, SizesComeFromTheServerAndErrorsGiveNone) {
  answer = [](const Cmd&) { return output("shop\t32768\nmysql\t2048\nempty\tNULL"); };
  auto m = dbSizes("");
  EXPECT_EQ(m["shop"], 32768);
  EXPECT_EQ(m["empty"], 0);
  EXPECT_EQ(commands().at(0).input,
            "SELECT table_schema, SUM(data_length+index_length) FROM information_schema.tables "
            "GROUP BY table_schema;");
  // The failed run carries a well-formed row, which must not be taken as a size.
  answer = [](const Cmd&) { return failed("mysql", "shop\t1"); };
  EXPECT_TRUE(dbSizes("").empty());
  // A server that is not in the state gives an empty map, not an error.
  EXPECT_TRUE(dbSizes("ghost").empty());
}

TEST_F(DatabasesSQL, DumpAndImportNeedAKnownServerAndName) {
  addServer("mysql84", "mysql", 3307, "pw");
  // The builders return a command for the caller to run. The server's root password travels in its
  // environment.
  auto d = dumpCmd("mysql84", "shop", "/b/shop.sql");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->env, (std::vector<std::string>{"MYSQL_PWD=pw"}));
  auto ghost = importCmd("ghost", "shop", "/b/shop.sql");
  ASSERT_FALSE(ghost);
  EXPECT_EQ(ghost.error().text, "Нет сервера БД ghost");
  auto bad = dumpCmd("", "shop; rm -rf /", "/b/x.sql");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "Имя базы: латиница, цифры и _");
}
