#include "core/state.h"

#include <algorithm>

#include "core/change.h"
#include "core/find.h"

#include <crypt.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/files.h"
#include "core/globals.h"
#include "core/json.h"
#include "core/locks.h"
#include "core/log.h"
#include "core/names.h"

namespace zv {

State state;

namespace {

constexpr size_t kBcryptMax = 72;

// Like mkdir -p, every created level with `mode` (the panel's own directories are 0700).
void mkdirs(const std::string& path, mode_t mode) {
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) == 0) return;
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) mkdirs(path.substr(0, slash), mode);
  mkdir(path.c_str(), mode);
}

std::string stateFile() {
  return homeDir + "/etc/state.json";
}

void applyDefaults(State& s) {
  if (s.Settings.AdminUser.empty()) s.Settings.AdminUser = "admin";
  if (s.Settings.BackupKeep == 0) s.Settings.BackupKeep = 7;
  if (s.Settings.DiskWarn == 0) s.Settings.DiskWarn = 90;
  if (s.Settings.PMASecret.empty()) s.Settings.PMASecret = randToken(16);
}

}  // namespace

Result<std::string> bcryptHash(const std::string& password) {
  if (password.size() > kBcryptMax) return userErr("Пароль длиннее 72 байт");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", 10, nullptr, 0, setting, sizeof setting))
    return fail(std::string("bcrypt: ") + strerror(errno));
  auto data = std::make_unique<crypt_data>();  // 32 KiB: too big for a thread's stack
  const char* h = crypt_r(password.c_str(), setting, data.get());
  if (!h || h[0] == '*') return fail("bcrypt: не удалось вычислить хеш");
  return std::string(h);
}

std::string adminPasswordFile() {
  return homeDir + "/etc/admin-password";
}

Result<State> loadStateText(std::string_view text) {
  State s;
  s.Settings.BackupHour = 3;  // before reading, so that an explicit 0 survives
  if (auto st = decodeInto(text, s); !st) return std::unexpected(st.error());
  applyDefaults(s);
  return s;
}

void mustLoad() {
  // The web server's user passes through the home to phpMyAdmin in www; what is private
  // lives in etc and var. Explicit chmod: an administrator's umask must not close it.
  struct stat home {};
  const bool fresh = stat(homeDir.c_str(), &home) != 0;
  mkdirs(homeDir, 0755);
  if (fresh) chmod(homeDir.c_str(), 0755);
  mkdirs(homeDir + "/etc", 0700);
  mkdirs(homeDir + "/var", 0700);
  State s;
  s.Settings.BackupHour = 3;
  std::string path = stateFile();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    auto loaded = loadStateText(readFileRaw(path));
    if (!loaded) {
      logf("state.json повреждён: {}", loaded.error().text);
      exit(1);
    }
    s = std::move(*loaded);
  } else {
    applyDefaults(s);
  }
  std::lock_guard l(stateMu);
  state = std::move(s);
}

Site* findSite(const std::string& domain) {
  return find(state.Sites, &Site::Domain, domain);
}

SiteUser* findUser(const std::string& name) {
  return find(state.Users, &SiteUser::Name, name);
}

Cert* findCert(const std::string& name) {
  return name.empty() ? nullptr : find(state.Certs, &Cert::Name, name);
}

const Site* siteServing(std::string_view name, std::string_view except) {
  for (const auto& s : state.Sites) {
    if (s.Domain == except) continue;
    if (s.Domain == name || std::find(s.Aliases.begin(), s.Aliases.end(), name) != s.Aliases.end())
      return &s;
  }
  return nullptr;
}

Status saveChecked() {
  // The state holds secrets: 0600, and a stale temporary never lends it a wider mode.
  return writeFileRaw(stateFile(), encodeFile(toJSON(state)), 0600, ".tmp");
}

Status setAdminPassword(const std::string& password) {
  auto hash = bcryptHash(password);
  if (!hash) return std::unexpected(hash.error());
  {
    std::lock_guard l(stateMu);
    StateChange change;
    state.Settings.AdminHash = *hash;
    if (auto st = change.commit(); !st) return st;
  }
  // The first-start password file is stale once the new password is saved, and only then: while
  // the old password is the one on disk, the file is still the way in.
  unlink(adminPasswordFile().c_str());
  return {};
}

bool checkPassword(const std::string& hash, const std::string& password) {
  // bcrypt ignores bytes past 72: such a password was never set here, and must not match by
  // its prefix.
  if (hash.empty() || password.size() > kBcryptMax) return false;
  auto data = std::make_unique<crypt_data>();
  const char* h = crypt_r(password.c_str(), hash.c_str(), data.get());
  if (!h || h[0] == '*') return false;
  size_t n = strlen(h);
  return n == hash.size() && CRYPTO_memcmp(h, hash.data(), n) == 0;
}

}  // namespace zv
