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

// phpMyAdmin is never installed from an unchecked archive, so a setup without its checksum
// must end as a failure that names the setting, not as "готово".
TEST(Subcommands, SetupWithoutThePMAChecksumStopsClearly) {
  Scratch s;
  ProcResult r = runBinary({"-demo", "setup"}, s.dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Настройка сервера:"), std::string::npos);
  EXPECT_NE(r.err.find("Настройка не завершена"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("settings.repos.pma_sha256"), std::string::npos) << r.err;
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
