// Flags and maintenance subcommands of the binary.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/client.h"

using namespace zvtest;
namespace fs = std::filesystem;

namespace {

struct Scratch {
  std::string dir = makeTempDir();
  ~Scratch() { fs::remove_all(dir); }
  std::string state() const {
    return readText(dir + "/zenivolta-demo-root/usr/local/zenivolta/etc/state.json");
  }
};

}  // namespace

TEST(Subcommands, VersionTouchesNoFile) {
  Scratch s;
  for (auto args : {std::vector<std::string>{"version"}, {"-demo", "version"}}) {
    ProcResult r = runBinary(args, s.dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0.1.7\n");
    EXPECT_TRUE(fs::is_empty(s.dir));
  }
}

TEST(Subcommands, Passwd) {
  Scratch s;
  ProcResult none = runBinary({"-demo", "passwd"}, s.dir);
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("укажите пароль: zenivolta passwd <пароль>"), std::string::npos);
  EXPECT_EQ(none.out, "");

  ProcResult set = runBinary({"--demo", "passwd", "secret-pass-1"}, s.dir);
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "Пароль администратора изменён\n");
  std::string st = s.state();
  EXPECT_NE(st.find("\"admin_hash\": \"$2"), std::string::npos) << st;
  EXPECT_EQ(st.find("secret-pass-1"), std::string::npos);
}

// The command runs as a process of its own while the panel serves: the panel takes the new
// password over at its next request, every session ends, and its own later saves keep it.
TEST(Subcommands, PasswdWhileThePanelRunsEndsEverySession) {
  Panel p;
  std::string a = p.login(), b = p.login();
  ASSERT_FALSE(a.empty());
  ASSERT_EQ(p.call("me", "{}", a).status, 200);
  ProcResult set = runBinary({"--demo", "passwd", "secret-pass-2"}, p.tmp);
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(p.call("me", "{}", a).status, 401);
  EXPECT_EQ(p.call("me", "{}", b).status, 401);
  Reply old = p.request("POST", "/api/login", loginBody("admin", p.password()));
  EXPECT_EQ(old.body, "{\"error\":\"Неверный логин или пароль\"}\n");
  Reply fresh = p.request("POST", "/api/login", loginBody("admin", "secret-pass-2"));
  EXPECT_EQ(fresh.body, "{\"ok\":true}\n");
  std::string cookie = fresh.header("set-cookie");
  cookie = cookie.substr(0, cookie.find(';'));
  // A change the panel saves afterwards does not bring the old password back.
  EXPECT_EQ(p.call("notices.clear", "{}", cookie).status, 200);
  EXPECT_EQ(p.call("me", "{}", cookie).status, 200);
  p.crash();
  p.start();
  EXPECT_EQ(p.request("POST", "/api/login", loginBody("admin", "secret-pass-2")).body,
            "{\"ok\":true}\n");
}

// A fresh server needs no setting filled in: phpMyAdmin's archive is checked against the
// checksum published beside the release the download ended at, so setup runs to the end.
TEST(Subcommands, SetupWithNothingFilledInCompletes) {
  Scratch s;
  ProcResult r = runBinary({"-demo", "setup"}, s.dir);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("phpMyAdmin… готово"), std::string::npos) << r.out;
  // The service step runs only when every step before it succeeded.
  EXPECT_NE(r.out.find("служба zenivolta… "), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("/downloads/phpMyAdmin-latest-all-languages.tar.gz.sha256"),
            std::string::npos)
      << r.err;
}

TEST(Flags, HelpAndUnknownFlag) {
  Scratch s;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string extra;
  } cases[] = {
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"-listen"}, 2, "flag needs an argument: -listen"},
  };
  for (const auto& c : cases) {
    ProcResult r = runBinary(c.args, s.dir);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_NE(r.err.find("ZENIVOLTA 0.1.7\n\nЗапуск:  zenivolta [флаги]\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("  -listen string\n    \tадрес панели (default \":3333\")\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(c.extra), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(s.dir));
  }
}
