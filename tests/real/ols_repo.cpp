// Runs the panel's OpenLiteSpeed repository step against a scratch root, for
// tests/real/ols_repo.sh: zv-real-ols <root> <home> <key address> <fingerprint> <family>
// Prints "ok" or the error; the commands (curl, gpg) are the real ones.
#include <cstdio>
#include <mutex>
#include <string>

#include "core/files.h"
#include "core/globals.h"
#include "core/locks.h"
#include "core/os.h"
#include "core/state.h"
#include "sites/backends.h"

int main(int argc, char** argv) {
  using namespace zv;
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s ROOT HOME KEY-URL FINGERPRINT debian|rhel\n", argv[0]);
    return 2;
  }
  rootDir = argv[1];
  homeDir = argv[2];
  osInfo.Family = enumFrom<OSFamily>(argv[5]).value_or(OSFamily::debian);
  osInfo.Codename = parseOSRelease(readFile("/etc/os-release")).Codename;
  {
    std::scoped_lock lk(stateMu);
    state.Settings.Repos.OLSKey = argv[3];
    state.Settings.Repos.OLSKeyFingerprint = argv[4];
  }
  Status st = olsRepoSetup(nullptr);
  std::printf("%s\n", st ? "ok" : st.error().text.c_str());
  return st ? 0 : 1;
}
