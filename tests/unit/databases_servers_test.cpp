// Container database servers against a recording runner: records, ports, the docker command
// lines (no password on any of them), the background start and its notices, the actions.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "databases/databases.h"
#include "databases/servers.h"
#include "unit/databases_fixture.h"

using namespace zv;
using zv::testing::DBFixture;

namespace {

// Runs the container server code against a runner that records commands and takes its results from
// answer. createDBServer() and the reinstall action return early and finish in the background, so
// tests call waitDBServerTasks() before checking the outcome or replacing answer. Records and
// notices live in the global state under stateMu, which the helpers lock briefly to return copies.
// forget() drops the commands recorded so far, so that the next check sees only its own.
class DBServers : public DBFixture {
 protected:
  // PATH belongs to the whole process, so the old value is kept for TearDown.
  std::string oldPath;
  void SetUp() override {
    DBFixture::SetUp();
    oldPath = std::getenv("PATH");
    // docker is "installed": a file of that name on the search path (never started).
    std::filesystem::create_directories(dir / "bin");
    std::ofstream(dir / "bin/docker") << "#!/bin/sh\nexit 1\n";
    std::filesystem::permissions(dir / "bin/docker", std::filesystem::perms(0755));
    // PATH holds this directory alone, so a docker installed on the test machine can't influence
    // the result.
    setenv("PATH", (dir / "bin").c_str(), 1);
    osInfo.Systemd = true;
    // Three readiness tries with a millisecond pause, so a server that never answers fails
    // quickly.
    setReadyWaitForTests({3, std::chrono::milliseconds(1)});
  }
  void TearDown() override {
    // Must come first: a start still running would otherwise use the runner and the state while
    // the base fixture takes them down.
    waitDBServerTasks();
    setenv("PATH", oldPath.c_str(), 1);
    DBFixture::TearDown();
  }
  // Returns a copy, so the checks run without stateMu and don't hold up a background start.
  // nullopt means there is no such record.
  std::optional<DBServer> server(const std::string& name) {
    std::scoped_lock lk(stateMu);
    for (const auto& s : state.DBServers)
      if (s.Name == name) return s;
    return std::nullopt;
  }
  std::vector<Notice> notices() {
    std::scoped_lock lk(stateMu);
    return state.Notices;
  }
  // Command lines only; environment and input have to be checked through commands().
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& c : commands()) out.push_back(c.line);
    return out;
  }
};

}  // namespace

TEST_F(DBServers, CreateRecordsAndStartsInTheBackground) {
  auto s = createDBServer("mariadb", "10.11");
  ASSERT_TRUE(s);
  // The type and the version without its dot: "mariadb" and "10.11" give "mariadb1011". The
  // container name and the data directory are derived from it.
  EXPECT_EQ(s->Name, "mariadb1011");
  EXPECT_EQ(s->Port, 3307);
  // s is a copy from before the start finished, so it stays at installing; the final status has to
  // be read from the state again.
  EXPECT_EQ(s->Status, DBServerStatus::installing);
  EXPECT_EQ(s->RootPass.size(), 24u);
  waitDBServerTasks();

  auto rec = server("mariadb1011");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Status, DBServerStatus::active);
  EXPECT_EQ(rec->Error, "");
  auto n = notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].Level, NoticeLevel::info);
  EXPECT_EQ(n[0].Text, "Сервер БД mariadb 10.11 запущен на порту 3307");
  EXPECT_TRUE(std::filesystem::is_directory(rootDir + "/var/lib/zenivolta-db/mariadb1011"));

  auto c = commands();
  std::vector<std::string> want = {
      "systemctl enable --now docker", "docker rm -f zeni-db-mariadb1011",
      "docker run -d --name zeni-db-mariadb1011 --restart unless-stopped -p 127.0.0.1:3307:3306 "
      "-e MARIADB_ROOT_PASSWORD -v /var/lib/zenivolta-db/mariadb1011:/var/lib/mysql "
      "mariadb:10.11 --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci",
      "docker exec -i -e MYSQL_PWD zeni-db-mariadb1011 mariadb -uroot -N -B --protocol=TCP "
      "-h127.0.0.1 -P3306"};
  EXPECT_EQ(lines(), want);
  EXPECT_EQ(c[2].env, (std::vector<std::string>{"MARIADB_ROOT_PASSWORD=" + s->RootPass}));
  EXPECT_EQ(c[3].env, (std::vector<std::string>{"MYSQL_PWD=" + s->RootPass}));
  // The query goes in on standard input. Other tests recognise the readiness probe by this exact
  // text.
  EXPECT_EQ(c[3].input, "SELECT 1;");
  for (const auto& x : c) EXPECT_EQ(x.line.find(s->RootPass), std::string::npos) << x.line;

  // A database on it goes through the container's client.
  forget();
  ASSERT_TRUE(createDB({.server = "mariadb1011", .name = "app", .password = "12345678"}));
  EXPECT_EQ(commands().back().line,
            "docker exec -i -e MYSQL_PWD zeni-db-mariadb1011 mariadb -uroot -N -B");
}

TEST_F(DBServers, RefusalsAndPorts) {
  struct Case {
    std::string type, version, error;
  };
  // Type and version must match exactly: an unoffered version, an unknown type, different letter
  // case, trailing shell text and empty values are all refused. The text repeats the input as
  // given, so two empty values leave two spaces at the end.
  const std::vector<Case> cases = {
      {"mysql", "8.1", "Неизвестная версия mysql 8.1"},
      {"postgres", "16", "Неизвестная версия postgres 16"},
      {"MySQL", "8.4", "Неизвестная версия MySQL 8.4"},
      {"mysql", "8.4; rm -rf /", "Неизвестная версия mysql 8.4; rm -rf /"},
      {"", "", "Неизвестная версия  "},
  };
  for (const auto& c : cases) {
    auto s = createDBServer(c.type, c.version);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text, c.error);
  }
  ASSERT_TRUE(createDBServer("mysql", "8.4"));
  auto twice = createDBServer("mysql", "8.4");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text, "Сервер mysql 8.4 уже добавлен");
  // mysql 8.4 holds 3307. The refused calls before this used up no port, so the next two servers
  // get 3308 and 3309.
  EXPECT_EQ(createDBServer("mysql", "8.0")->Port, 3308);
  EXPECT_EQ(createDBServer("mariadb", "11.4")->Port, 3309);
  waitDBServerTasks();
  // Deleting frees 3307, and the next server takes this lowest free port, not 3310.
  ASSERT_TRUE(dbServerAction("mysql84", "delete", false));
  EXPECT_EQ(createDBServer("mariadb", "10.6")->Port, 3307);
}

TEST_F(DBServers, AFailedStartIsRecordedWithANotice) {
  // Only docker run fails; enabling the daemon and removing the old container succeed, so the
  // error comes from the start itself.
  answer = [](const Cmd& c) {
    if (c.args.size() > 1 && c.args[0] == "run")
      return failed("docker",
                    "Cannot connect to the Docker daemon at unix:///var/run/docker.sock.");
    return RunResult{};
  };
  ASSERT_TRUE(createDBServer("mysql", "5.7"));
  waitDBServerTasks();
  auto s = server("mysql57");
  EXPECT_EQ(s->Status, DBServerStatus::error);
  EXPECT_TRUE(s->Error.starts_with("docker: exit status ")) << s->Error;
  auto n = notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].Level, NoticeLevel::error);
  EXPECT_TRUE(n[0].Text.starts_with("Сервер БД mysql 5.7 не запущен: docker: exit status "))
      << n[0].Text;
  // The notice must stay on one line, whatever text the failed command brings along.
  EXPECT_EQ(n[0].Text.find('\n'), std::string::npos);

  // A server that never answers: three tries, then the container's log in the error.
  answer = [](const Cmd& c) {
    if (c.input == "SELECT 1;") return failed("docker", "ERROR 2002");
    if (!c.args.empty() && c.args[0] == "logs") return output("[ERROR] InnoDB: out of space");
    return RunResult{};
  };
  forget();
  // Success here only means that the reinstall was accepted; its failure shows up in the record
  // after the wait.
  ASSERT_TRUE(dbServerAction("mysql57", "reinstall", false));
  waitDBServerTasks();
  s = server("mysql57");
  EXPECT_EQ(s->Status, DBServerStatus::error);
  EXPECT_EQ(s->Error, "сервер не ответил за 3 минуты: [ERROR] InnoDB: out of space");
  // The one notice is still that of the first failed start.
  EXPECT_EQ(notices().size(), 1u);  // reinstall adds none
  auto l = lines();
  // The readiness probe is the only docker exec here, so this counts the tries set in SetUp.
  EXPECT_EQ(std::count_if(l.begin(), l.end(),
                          [](auto& x) { return x.find(" exec ") != std::string::npos; }),
            3);
  EXPECT_EQ(l.back(), "docker logs --tail 20 zeni-db-mysql57");

  // Without an answer function the runner reports success, so the same record can recover and its
  // old error must be cleared.
  answer = nullptr;
  ASSERT_TRUE(dbServerAction("mysql57", "reinstall", false));
  waitDBServerTasks();
  EXPECT_EQ(server("mysql57")->Status, DBServerStatus::active);
  EXPECT_EQ(server("mysql57")->Error, "");
}

TEST_F(DBServers, Actions) {
  ASSERT_TRUE(createDBServer("mysql", "8.0"));
  waitDBServerTasks();
  forget();
  // These actions run before the call returns, one docker command each, so no wait is needed
  // before looking at the lines.
  for (std::string a : {"start", "stop", "restart"})
    ASSERT_TRUE(dbServerAction("mysql80", a, false));
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"docker start zeni-db-mysql80", "docker stop zeni-db-mysql80",
                                      "docker restart zeni-db-mysql80"}));
  // The action is compared with known words and never becomes part of a docker command.
  auto bad = dbServerAction("mysql80", "exec; rm", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "Неизвестное действие");
  auto none = dbServerAction("ghost", "start", false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "Сервер не найден");
  // An empty name doesn't stand for the main server here; it is simply not found.
  EXPECT_EQ(dbServerAction("", "delete", false).error().text, "Сервер не найден");

  ASSERT_TRUE(createDB({.server = "mysql80", .name = "app", .password = "12345678"}));
  // The check for databases comes before any removal: even with the data flag set, the server
  // keeps its record.
  auto busy = dbServerAction("mysql80", "delete", true);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text, "На сервере есть базы — сначала удалите их");
  EXPECT_TRUE(server("mysql80"));

  const auto data = rootDir + "/var/lib/zenivolta-db/mysql80";
  // The database has to go first, or the delete below would be refused as above.
  ASSERT_TRUE(dropDB("app", true));
  ASSERT_TRUE(dbServerAction("mysql80", "delete", false));
  EXPECT_FALSE(server("mysql80"));
  EXPECT_TRUE(std::filesystem::exists(data));  // kept without "data"

  // The data directory left by the first delete doesn't prevent creating the same server again.
  ASSERT_TRUE(createDBServer("mysql", "8.0"));
  waitDBServerTasks();
  ASSERT_TRUE(dbServerAction("mysql80", "delete", true));
  EXPECT_FALSE(std::filesystem::exists(data));
}

TEST_F(DBServers, ReinstallOfADeletedServerChangesNothing) {
  // The slow probe keeps the reinstall busy for 100 ms, so the delete arrives while it is still
  // running.
  answer = [](const Cmd& c) {
    if (c.input == "SELECT 1;") std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return RunResult{};
  };
  ASSERT_TRUE(createDBServer("mariadb", "11.8"));
  waitDBServerTasks();
  ASSERT_TRUE(dbServerAction("mariadb118", "reinstall", false));
  ASSERT_TRUE(dbServerAction("mariadb118", "delete", false));
  waitDBServerTasks();
  // The reinstall finishes after the record is gone and must not put it back. The lock ends with
  // the test body, before TearDown waits for tasks.
  std::scoped_lock lk(stateMu);
  EXPECT_TRUE(state.DBServers.empty());
}

TEST_F(DBServers, ListRunsItsCommandsWithoutTheStateLock) {
  answer = [](const Cmd& c) {
    // The list's own commands find stateMu free (the background starts are not asked).
    const bool listing = c.program == "mysql" || (!c.args.empty() && c.args[0] == "inspect");
    std::unique_lock lk(stateMu, std::defer_lock);
    // A held lock turns into a failed command, which would then show as a wrong version or active
    // value in the rows.
    if (listing && !lk.try_lock()) return failed(c.program, "stateMu held");
    if (c.program == "mysql") return output("10.11.6-MariaDB-0+deb12u1\n");
    // One answer ends in a line break and the other doesn't; both have to be understood. The
    // container name is the last argument.
    if (!c.args.empty() && c.args[0] == "inspect")
      return output(c.args.back() == "zeni-db-mysql84" ? "true\n" : "false");
    return RunResult{};
  };
  ASSERT_TRUE(createDBServer("mysql", "8.4"));
  ASSERT_TRUE(createDBServer("mariadb", "10.6"));
  waitDBServerTasks();
  {
    std::scoped_lock lk(stateMu);
    // mysql84 was created first and had 3307, with mariadb106 on 3308. Moving it to 3310 makes
    // port order differ from creation order.
    state.DBServers[0].Port = 3310;  // the list goes by port
    state.DBs.push_back(DB{.Name = "a", .Server = "mysql84"});
    // A database without a server name belongs to the main server, so b and c give it a count of
    // 2.
    state.DBs.push_back(DB{.Name = "b"});
    state.DBs.push_back(DB{.Name = "c"});
  }
  json::object out = dbServersList().as_object();
  json::array rows = out.at("rows").as_array();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].at("title"), "MariaDB (основной)");
  EXPECT_EQ(rows[0].at("version"), "10.11.6-MariaDB-0+deb12u1");
  EXPECT_EQ(rows[0].at("dbs"), 2);
  EXPECT_EQ(rows[0].at("main"), true);
  EXPECT_EQ(rows[1].at("name"), "mariadb106");
  // The start succeeded, yet the row is inactive: the value comes from docker inspect and not from
  // the recorded status.
  EXPECT_EQ(rows[1].at("active"), false);
  EXPECT_EQ(rows[2].at("name"), "mysql84");
  EXPECT_EQ(rows[2].at("title"), "MySQL 8.4");
  EXPECT_EQ(rows[2].at("port"), 3310);
  EXPECT_EQ(rows[2].at("host"), "127.0.0.1");
  EXPECT_EQ(rows[2].at("dbs"), 1);
  EXPECT_EQ(rows[2].at("active"), true);
  EXPECT_EQ(out.at("versions").at("mariadb").as_array().size(), 4u);
  EXPECT_EQ(out.at("docker"), true);
}

TEST_F(DBServers, DockerIsInstalledWhenMissing) {
  // The directory doesn't exist, so no docker can be found and the installation path is taken.
  setenv("PATH", (dir / "nothing").c_str(), 1);
  ASSERT_TRUE(ensureDocker());
  // The lock option lets apt wait up to 300 seconds for another package process instead of failing
  // at once.
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                "apt-get -o DPkg::Lock::Timeout=300 install -y --no-install-recommends docker.io",
                "systemctl enable --now docker"}));
  forget();
  osInfo.Family = OSFamily::rhel;
  answer = [](const Cmd& c) { return failed(c.program, "Error: repo unreachable\nmore"); };
  auto st = ensureDocker();
  ASSERT_FALSE(st);
  // The text ends at the exit status; neither line of the command's output gets into it.
  EXPECT_EQ(st.error().text, "Не удалось установить Docker: dnf: exit status 100");
  // The address stays inside the option's own argument; nothing is installed without the
  // repository.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "dnf config-manager "
                         "--add-repo=https://download.docker.com/linux/centos/docker-ce.repo"}));

  forget();
  answer = nullptr;
  ASSERT_TRUE(ensureDocker());
  auto c = commands();
  // Adding the repository, installing and enabling the daemon. With the commands succeeding, all
  // three steps run in this order.
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[1].line, "dnf install -y docker-ce docker-ce-cli containerd.io");
  // The package installation has its own limit of 30 minutes, as it depends on downloads.
  EXPECT_EQ(c[1].limit, std::chrono::minutes(30));
  EXPECT_EQ(c[2].line, "systemctl enable --now docker");
}
