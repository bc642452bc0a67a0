// The process: flags, maintenance subcommands, and the start of the server.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/http.h"
#include "api/jobs.h"
#include "api/server.h"
#include "api/sessions.h"
#include "certs/tls.h"
#include "core/files.h"
#include "core/globals.h"
#include "core/locks.h"
#include "core/log.h"
#include "core/names.h"
#include "core/os.h"
#include "core/run.h"
#include "core/scheduler.h"
#include "core/state.h"
#include "core/task.h"
#include "wiring.h"

using namespace zv;

namespace {

// std::exit does not unwind the stack, so destructors of local objects in the callers do not run.
[[noreturn]] void die(const std::string& text) {
  logLine(text);
  std::exit(1);
}

// isBool decides which pointer is used: on for a switch, text for a value, the other being null.
// parseFlags writes through it unchecked, so each entry must set the right one. def is only
// printed in the help; the real default is what the variable holds at start, and the two must be
// kept equal.
struct Flag {
  const char* name;
  bool isBool;
  std::string* text;
  bool* on;
  const char* usage;
  const char* def;
};

// Kept apart from homeDir, which main sets from it after parsing and which demo mode then
// replaces.
std::string homeFlag = "/usr/local/zenivolta";

std::vector<Flag> flags() {
  return {
      {"demo", true, nullptr, &demoMode,
       "демо-режим: системные команды не выполняются, файлы пишутся во временную папку", ""},
      {"home", false, &homeFlag, nullptr, "каталог панели", "/usr/local/zenivolta"},
      {"http", true, nullptr, &plainHTTP, "без TLS", ""},
      {"listen", false, &listenAddr, nullptr, "адрес панели", ":3333"},
  };
}

void usage() {
  std::string s = fmt::format("ZENIVOLTA {}\n\n", kVersion);
  s += "Запуск:  zenivolta [флаги]\n";
  s += "Команды: zenivolta passwd <пароль>   — сменить пароль администратора\n";
  s += "         zenivolta setup [8.3|none]  — настроить сервер (вызывает install.sh)\n";
  s += "         zenivolta repair-pma       — исправить настройку phpMyAdmin\n";
  s += "         zenivolta version\n\n";
  for (const auto& f : flags()) {
    s += fmt::format("  -{}{}\n    \t{}", f.name, f.isBool ? "" : " string", f.usage);
    if (!f.isBool) s += fmt::format(" (default \"{}\")", f.def);
    s += "\n";
  }
  std::fputs(s.c_str(), stderr);
}

// Exits with 2, so a wrong command line can be told from the failures that die reports with 1.
[[noreturn]] void badFlags(const std::string& why) {
  std::fputs((why + "\n").c_str(), stderr);
  usage();
  std::exit(2);
}

// Any other text gives nullopt, including "yes" and the empty value of "-demo=", and the caller
// turns that into an error.
std::optional<bool> parseBool(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False")
    return false;
  return std::nullopt;
}

// Options first, one or two dashes, "-name value" or "-name=value"; returns the rest.
std::vector<std::string> parseFlags(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  size_t i = 0;
  while (i < args.size()) {
    std::string a = args[i];
    // The first word that is not an option ends the parsing, and a lone "-" counts as such a word.
    // Flags after a subcommand are therefore not read: "-http passwd x" sets plainHTTP and returns
    // "passwd" and "x".
    if (a.size() < 2 || a[0] != '-') break;
    // Advanced only after the check above, so the stopping word stays in the result, while a "--"
    // separator is consumed.
    ++i;
    if (a == "--") break;
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    // Refuses forms such as "---x" and "-=x", where no name follows the dashes.
    if (name.empty() || name[0] == '-' || name[0] == '=') badFlags("bad flag syntax: " + a);
    std::optional<std::string> value;
    // Splits at the first "=", so the value may contain more of them: "-home=/a=b" gives the name
    // "home" and the value "/a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "h" || name == "help") {
      usage();
      std::exit(0);
    }
    const Flag* f = nullptr;
    // f points into this vector, so it needs a name of its own; looping over a temporary would
    // leave f dangling.
    auto all = flags();
    for (const auto& x : all)
      if (name == x.name) f = &x;
    if (!f) badFlags("flag provided but not defined: -" + name);
    if (f->isBool) {
      // A switch does not take the next word as its value. "-demo false" turns demo on, and
      // "false" then ends the parsing as the first remaining word; "-demo=false" is the form that
      // turns it off.
      auto b = value ? parseBool(*value) : std::optional<bool>(true);
      if (!b) badFlags("invalid boolean value \"" + *value + "\" for -" + name);
      *f->on = *b;
    } else {
      if (!value) {
        // A value flag takes the next word whatever it looks like, even one that begins with a
        // dash.
        if (i >= args.size()) badFlags("flag needs an argument: -" + name);
        value = args[i++];
      }
      *f->text = *value;
    }
  }
  return {args.begin() + i, args.end()};
}

// Moves both roots under the temporary directory, overriding -home. With TMPDIR=/x the root is
// /x/zenivolta-demo-root and the panel home lies inside it; an empty TMPDIR counts as unset.
void enterDemoRoot() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  rootDir = dir + "/zenivolta-demo-root";
  homeDir = rootDir + "/usr/local/zenivolta";
  std::error_code ec;
  std::filesystem::create_directories(homeDir, ec);
  if (ec) die("демо-каталог " + homeDir + ": " + ec.message());
  // A failed chmod is tolerated: ec is not looked at again, unlike after the directory creation.
  std::filesystem::permissions(homeDir, std::filesystem::perms(0755), ec);
}

// Returns the exit code, or -1 when the word is not one of these commands, the empty word
// included, and main then starts the server. Each command loads the state itself, because main
// loads it only after this call.
int subcommand(const std::string& word, const std::vector<std::string>& rest) {
  if (word == "renew") {
    mustLoad();
    renewCertificates();
    return 0;
  }
  if (word == "setup") {
    mustLoad();
    std::printf("Настройка сервера:\n");
    // stdout is buffered when it is not a terminal; the flush puts this heading ahead of whatever
    // the setup prints by other means.
    std::fflush(stdout);
    // rest[0] is the command itself, so its argument is rest[1]; "8.3" applies when none was
    // given.
    if (auto s = setupServer(rest.size() > 1 ? rest[1] : "8.3"); !s)
      die("Настройка не завершена: " + s.error().text);
    return 0;
  }
  if (word == "passwd") {
    mustLoad();
    if (rest.size() < 2) die("укажите пароль: zenivolta passwd <пароль>");
    // A panel running meanwhile takes the new password over and ends every session.
    if (auto s = changeAdminPassword(rest[1]); !s) die(s.error().text);
    std::printf("Пароль администратора изменён\n");
    return 0;
  }
  if (word == "repair-pma") {
    if (!demoMode && geteuid() != 0) die("Команду нужно выполнять от root");
    mustLoad();
    detectOS();
    if (auto s = repairPMA(); !s) die("Настройка phpMyAdmin: " + s.error().text);
    std::printf(
        "phpMyAdmin настроен; сессии и временные файлы хранятся в "
        "/var/lib/zenivolta/phpmyadmin\n");
    return 0;
  }
  return -1;
}

// The first password is a secret: it goes to a root-only file, the log only says where.
void firstPassword() {
  // Called at each server start, but does something only while no administrator hash is stored, so
  // an existing password is not replaced.
  std::string user;
  {
    // The lock covers just the check and the copy of the name, and is released before the password
    // is set and its file written.
    std::scoped_lock lk(stateMu);
    if (!state.Settings.AdminHash.empty()) return;
    user = state.Settings.AdminUser;
  }
  std::string pass = randToken(8);
  if (auto s = setAdminPassword(pass); !s) die(s.error().text);
  if (auto s = writeFileRaw(adminPasswordFile(), pass + "\n", 0600); !s)
    die("пароль администратора: " + s.error().text);
  logf("Создан пароль администратора: {} (пароль в файле {})", user, adminPasswordFile());
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before any external program is started, since they are called by bare name and found
  // through PATH. An unset PATH is passed on as an empty string.
  const char* inherited = std::getenv("PATH");
  if (setenv("PATH", systemPath(inherited ? inherited : "").c_str(), 1) != 0)
    die(std::string("PATH: ") + std::strerror(errno));

  auto rest = parseFlags(argc, argv);
  // Must follow parseFlags, which fills homeFlag, and precede enterDemoRoot, which overwrites both
  // paths in demo mode.
  homeDir = homeFlag;
  rootDir = "/";
  std::string word = rest.empty() ? "" : rest[0];
  if (word == "version") {
    // Before the demo root is made: printing the version touches nothing.
    std::printf("%s\n", kVersion);
    return 0;
  }
  if (demoMode) enterDemoRoot();
  // Before anything runs: a renewal or a setup reaches sites through certificates as the
  // server does.
  connectLayers();
  // A negative result means no subcommand ran, and the start of the server goes on below.
  if (int rc = subcommand(word, rest); rc >= 0) return rc;

  // The state has to be loaded first, because firstPassword and the steps after it work on it. The
  // routes are registered before serve is called, so the first request already finds them.
  mustLoad();
  detectOS();
  if (demoMode) seedDemo();
  firstPassword();
  loadJobs();
  recoverInterrupted();
  startBackground();
  // The hooks are built here, before the task starts, and the lambda owns its copy, so the loop
  // does not depend on locals of main.
  spawnTask("планировщик", [h = schedulerHooks()] { schedulerLoop(h); });
  registerAPI();
  registerAll();  // after the built-in routes
  logf("ZENIVOLTA {} слушает {} (ОС: {} {})", kVersion, listenAddr, osInfo.ID, osInfo.Version);

  // Once serve returns, the process ends through die with code 1, whether it returned an error or
  // simply stopped.
  if (plainHTTP) {
    auto st = serve(listenAddr, false);
    die(st ? "сервер остановлен" : st.error().text);
  }
  auto files = panelCert();
  if (!files) die(files.error().text);
  auto pair = loadCertKeyFiles(files->first, files->second);
  if (!pair) die(pair.error().text);
  // This pair is the fallback and is stored first, so the server has a certificate even if the
  // sync below fails; that failure is logged and does not stop the start.
  currentPanelCert.store(*pair);
  {
    // The block ends the lock before serve, which would otherwise run while holding the state
    // mutex.
    std::scoped_lock lk(stateMu);
    if (auto s = syncPanelTLSLocked(); !s)
      logf("Сертификат панели не применён, используется резервный: {}", s.error().text);
  }
  auto st = serve(listenAddr, true);
  die(st ? "сервер остановлен" : st.error().text);
}
