// Runs the panel's own database operations with the real command runner, for
// tests/real/databases.sh. The state lives in <home>/etc/state.json between calls; a password
// comes from the environment variable ZV_PW so that it never sits on a command line.
//   zv-real-db <home> create <server> <name> <user> <charset> [owner site]
//   zv-real-db <home> drop <name> <0|1>
//   zv-real-db <home> password <name>          (prints the password set)
//   zv-real-db <home> sizes <server>           (name<TAB>bytes per line)
//   zv-real-db <home> names                    (the recorded databases, one per line)
//   zv-real-db <home> server-create <type> <version>   (waits for the first start)
//   zv-real-db <home> server-action <name> <action> <data 0|1>
//   zv-real-db <home> notices                  (level<TAB>text per line)
//   zv-real-db <home> server-list              (the dbservers.list answer as JSON)
//   zv-real-db <home> dump|import <server> <db> <file>  (the backup lines, run by bash -c)
//   zv-real-db <home> pma-source <site> <sha256>       (where the archive comes from)
//   zv-real-db <home> pma-download | pma-config       (downloadPMA / writePMAConfig)
//   zv-real-db <home> pma-pool <web user> | pma-vhost (the rendered files, on stdout)
//   zv-real-db <home> pma-proxy <port> <upstream port> (serves the sign-on proxy on loopback
//                                  with two sessions whose cookie values it prints; runs until
//                                  killed)
// ZV_ROOT, when set, is the root prefix of system paths (the container data directories).
#include <cstdio>
#include <cstdlib>
#include <string>

#include <thread>
#include "api/http.h"
#include "api/server.h"
#include "api/sessions.h"
#include "core/globals.h"
#include "core/json.h"
#include "core/locks.h"
#include "core/names.h"
#include "core/os.h"
#include "core/run.h"
#include "core/state.h"
#include "databases/databases.h"
#include "databases/pma.h"
#include "databases/proxy.h"
#include "databases/servers.h"

int main(int argc, char** argv) {
  using namespace zv;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <home> create|drop|password|sizes|names ...\n", argv[0]);
    return 2;
  }
  homeDir = argv[1];
  const char* root = std::getenv("ZV_ROOT");
  rootDir = root ? root : "/";
  mustLoad();
  detectOS();
  const std::string op = argv[2];
  auto arg = [&](int i) { return i < argc ? std::string(argv[i]) : std::string(); };
  const char* pw = std::getenv("ZV_PW");
  Status st;
  if (op == "create") {
    st = createDB({arg(3), arg(4), arg(5), pw ? pw : "", arg(7), arg(8), arg(6)});
  } else if (op == "drop") {
    st = dropDB(arg(3), arg(4) == "1");
  } else if (op == "password") {
    auto p = setDBPassword(arg(3), pw ? pw : "");
    if (p)
      std::printf("%s", p->c_str());
    else
      st = std::unexpected(p.error());
  } else if (op == "sizes") {
    for (const auto& [n, b] : dbSizes(arg(3))) std::printf("%s\t%lld\n", n.c_str(), (long long)b);
  } else if (op == "names") {
    std::scoped_lock lk(stateMu);
    for (const auto& d : state.DBs) std::printf("%s\n", d.Name.c_str());
  } else if (op == "server-create") {
    auto s = createDBServer(arg(3), arg(4));
    if (s) {
      waitDBServerTasks();
      std::scoped_lock lk(stateMu);
      for (const auto& x : state.DBServers)
        if (x.Name == s->Name)
          std::printf("%s\t%lld\t%s\n", x.Name.c_str(), (long long)x.Port,
                      std::string(enumString(x.Status)).c_str());
    } else {
      st = std::unexpected(s.error());
    }
  } else if (op == "server-action") {
    st = dbServerAction(arg(3), arg(4), arg(5) == "1");
    waitDBServerTasks();
  } else if (op == "pma-source") {
    std::scoped_lock lk(stateMu);
    state.Settings.Repos.PMASite = arg(3);
    state.Settings.Repos.PMASha256 = arg(4);
    st = saveChecked();
  } else if (op == "pma-download") {
    st = downloadPMA();
  } else if (op == "pma-config") {
    st = writePMAConfig();
  } else if (op == "pma-pool") {
    std::printf("%s", renderPMAPool(arg(3)).c_str());
  } else if (op == "pma-vhost") {
    std::printf("%s", renderPMAVhost(homeDir, pmaProxyKeyNow()).c_str());
  } else if (op == "pma-proxy") {
    const std::string sid = randToken(32), other = randToken(32);
    {
      std::scoped_lock lk(sessionsMu);
      sessions[sid] = Session{"admin", "127.0.0.1", Time::now().addHours(8)};
      sessions[other] = Session{"admin", "127.0.0.1", Time::now().addHours(8)};
    }
    handle("/phpmyadmin/", newPMAProxy([] { return std::chrono::system_clock::now(); },
                                       defaultPMATransport(std::stoi(arg(4))), pmaProxyKeyNow));
    auto port = serveInBackground("127.0.0.1:" + arg(3), false);
    if (!port) {
      std::fprintf(stderr, "%s\n", port.error().text.c_str());
      return 1;
    }
    std::printf("%s %s\n", sid.c_str(), other.c_str());
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  } else if (op == "notices") {
    std::scoped_lock lk(stateMu);
    for (const auto& n : state.Notices)
      std::printf("%s\t%s\n", std::string(enumString(n.Level)).c_str(), n.Text.c_str());
  } else if (op == "server-list") {
    std::printf("%s\n", encodeAPI(dbServersList()).c_str());
  } else if (op == "dump" || op == "import") {
    auto line = op == "dump" ? dumpCmd(arg(3), arg(4), arg(5)) : importCmd(arg(3), arg(4), arg(5));
    if (line) {
      RunResult r = runTimeout(kDefaultLimit, "", "bash", {"-c", line->line}, line->env);
      std::printf("%s\n", line->line.c_str());
      if (r.err) st = std::unexpected(*r.err);
    } else {
      st = std::unexpected(line.error());
    }
  } else {
    std::fprintf(stderr, "unknown operation %s\n", op.c_str());
    return 2;
  }
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().text.c_str());
    return 1;
  }
  return 0;
}
