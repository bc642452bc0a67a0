/*
 * Turns names, passwords and server records into SQL batches, command lines and shell lines, and
 * reads the size listing back. Database names go into SQL between backticks and into shell lines
 * as they are, so checkDBName must have passed before a builder is called; user names and
 * passwords go through sqlStr. Where a builder takes a server pointer, null selects the main
 * server's own tools, and a record selects docker exec into its container. A container's root
 * password travels in the environment and stays out of the arguments.
 */
#include "databases/model.h"

#include <algorithm>
#include <charconv>
#include "core/names.h"

namespace zv {

std::string sqlStr(std::string_view text) {
  std::string out = "'";
  out.reserve(text.size() + 2);
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      // Doubling the quote ends no literal in any sql_mode; a backslash before it would,
      // once NO_BACKSLASH_ESCAPES is on, and the rest of the value would become SQL.
      case '\'':
        out += "''";
        break;
      case '\n':
        // A line break is written as a backslash and a letter, so the literal stays on one line of
        // the batch.
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\0':
        break;
      default:
        out += c;
    }
  }
  out += '\'';
  return out;
}

namespace {

// The length is in bytes and the ranges are plain ASCII, independent of the locale. The set has no
// quote, backtick, space or shell sign, which is what lets the builders paste a checked name
// unquoted.
bool nameChars(std::string_view s, size_t max) {
  if (s.empty() || s.size() > max) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Accounts the server itself lives on: changing their password or dropping them from a
// database form would lock the panel (and the server's own maintenance) out.
bool reservedUser(std::string_view u) {
  // Compared in lower case, so that Root and ROOT are refused too.
  std::string l(u);
  std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return std::tolower(c); });
  return l == "root" || l == "mysql" || l == "public";
}

}  // namespace

Status checkDBName(std::string_view name) {
  if (!nameChars(name, 64)) return userErr("Имя базы: латиница, цифры и _");
  return {};
}

Status checkDBUser(std::string_view user) {
  if (!nameChars(user, 32))
    return userErr("Имя пользователя БД: латиница, цифры и _, до 32 символов");
  if (reservedUser(user)) return userErr("Имя пользователя БД {} зарезервировано сервером", user);
  return {};
}

Status checkDBPassword(std::string_view password, const char* minMessage) {
  // The length counts bytes: in UTF-8 four Cyrillic letters already make eight.
  if (password.size() < 8) return std::unexpected(userError(minMessage));
  // A dropped NUL would quietly set another password than the one shown to the user.
  if (password.find('\0') != std::string_view::npos)
    return userErr("Пароль БД не может содержать нулевой символ");
  return {};
}

Charset charsetFor(std::string_view charset) {
  // The request's text is only compared with this table. What reaches the SQL is the table's own
  // pair, so createDBSQL can insert it without quoting.
  static const Charset known[] = {{"utf8mb4", "utf8mb4_unicode_ci"},
                                  {"utf8", "utf8_general_ci"},
                                  {"cp1251", "cp1251_general_ci"},
                                  {"latin1", "latin1_swedish_ci"}};
  for (const auto& c : known)
    if (c.name == charset) return c;
  return known[0];
}

std::string dbHost(std::string_view server) {
  // A client that comes in through a container's published port does not appear there as
  // localhost, so the account has to accept other hosts.
  return server.empty() ? "localhost" : "%";
}

namespace {
// User and host are quoted separately, with the @ outside the quotes: 'shop'@'localhost'.
std::string account(const std::string& user, const std::string& host) {
  return sqlStr(user) + "@" + sqlStr(host);
}
}  // namespace

std::string createDBSQL(const std::string& name, const std::string& user, const std::string& host,
                        const std::string& password, const Charset& cs) {
  const std::string acc = account(user, host), pass = sqlStr(password);
  // CREATE DATABASE goes first and has no IF NOT EXISTS: for a name already taken the client stops
  // there, before any account is touched. CREATE USER leaves an existing account as it was, so
  // ALTER USER follows to give it the requested password.
  return "CREATE DATABASE `" + name + "` CHARACTER SET " + cs.name + " COLLATE " + cs.collation +
         ";\n" + "CREATE USER IF NOT EXISTS " + acc + " IDENTIFIED BY " + pass + ";\n" +
         "ALTER USER " + acc + " IDENTIFIED BY " + pass + ";\n" + "GRANT ALL PRIVILEGES ON `" +
         name + "`.* TO " + acc + ";\n" + "FLUSH PRIVILEGES;\n";
}

std::string dropDBSQL(const std::string& name, const std::string* user, const std::string& host) {
  std::string sql = "DROP DATABASE IF EXISTS `" + name + "`;\n";
  // A null user keeps the account and drops only the database.
  if (user) sql += "DROP USER IF EXISTS " + account(*user, host) + ";\n";
  return sql;
}

std::string passwordSQL(const std::string& user, const std::string& host,
                        const std::string& password) {
  return "ALTER USER " + account(user, host) + " IDENTIFIED BY " + sqlStr(password) +
         "; FLUSH PRIVILEGES;";
}

std::map<std::string, int64_t> parseSizes(std::string_view out) {
  std::map<std::string, int64_t> sizes;
  for (std::string_view line : splitLines(out)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto tab = line.find('\t');
    // Exactly one tab is accepted, so a line with more columns is not mistaken for a name and a
    // size.
    if (tab == std::string_view::npos || line.find('\t', tab + 1) != std::string_view::npos)
      continue;
    std::string_view num = line.substr(tab + 1);
    int64_t n = 0;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
    // The number must fill the whole field. from_chars alone would take the 12 of 12.5 as a
    // success, so the end pointer is compared too; NULL, which SUM gives when it has no values,
    // becomes 0.
    if (ec != std::errc() || p != num.data() + num.size()) n = 0;
    sizes[std::string(line.substr(0, tab))] = n;
  }
  return sizes;
}

const std::vector<DBVersions>& dbVersions() {
  static const std::vector<DBVersions> v = {{DBType::mysql, {"5.7", "8.0", "8.4", "9.4"}},
                                            {DBType::mariadb, {"10.6", "10.11", "11.4", "11.8"}}};
  return v;
}

// Versions are compared as exact text, so 8.0 is known and 8.0.1 is not. An unknown type leaves
// the loop and gives false.
bool knownDBVersion(std::string_view type, std::string_view version) {
  for (const auto& t : dbVersions())
    if (enumString(t.type) == type)
      return std::find(t.versions.begin(), t.versions.end(), version) != t.versions.end();
  return false;
}

std::string dbTypeTitle(DBType type) {
  return type == DBType::mariadb ? "MariaDB" : "MySQL";
}

std::string dbServerName(DBType type, std::string_view version) {
  // The listed versions stay distinct without their dots, as in mariadb106 and mariadb1011. A new
  // version that differs from another of its type only by dots would share its name, container and
  // data folder.
  std::string n(enumString(type));
  for (char c : version)
    if (c != '.') n += c;
  return n;
}

std::string containerName(std::string_view server) {
  return "zeni-db-" + std::string(server);
}

std::string dbDataDir(std::string_view server) {
  return "/var/lib/zenivolta-db/" + std::string(server);
}

int64_t nextDBPort(const std::vector<DBServer>& servers) {
  // A gap is used again: with 3307 and 3309 taken the answer is 3308. Only the given records are
  // looked at.
  for (int64_t p = kFirstServerPort;; ++p)
    if (std::none_of(servers.begin(), servers.end(),
                     [p](const DBServer& s) { return s.Port == p; }))
      return p;
}

std::string clientFor(const DBServer& s) {
  return s.Type == DBType::mariadb ? "mariadb" : "mysql";
}
std::string dumpFor(const DBServer& s) {
  return s.Type == DBType::mariadb ? "mariadb-dump" : "mysqldump";
}
std::string rootPassVar(const DBServer& s) {
  return s.Type == DBType::mariadb ? "MARIADB_ROOT_PASSWORD" : "MYSQL_ROOT_PASSWORD";
}

Cmd sqlCommand(const DBServer* server) {
  // -N leaves out the header line and -B separates columns with tabs, the shape parseSizes reads.
  if (!server) return {.program = "mysql", .args = {"-N", "-B"}};
  // -i keeps standard input open for the SQL. -e with a bare name makes docker copy the value from
  // its own environment, so the password does not show in the process list.
  return {.program = "docker",
          .args = {"exec", "-i", "-e", "MYSQL_PWD", containerName(server->Name), clientFor(*server),
                   "-uroot", "-N", "-B"},
          .env = {"MYSQL_PWD=" + server->RootPass}};
}

Cmd dockerRunCommand(const DBServer& s) {
  const std::string var = rootPassVar(s);
  return {.program = "docker",
          .args = {"run", "-d", "--name", containerName(s.Name), "--restart", "unless-stopped",
                   "-p", "127.0.0.1:" + std::to_string(s.Port) + ":3306", "-e", var, "-v",
                   dbDataDir(s.Name) + ":/var/lib/mysql",
                   std::string(enumString(s.Type)) + ":" + s.Version,
                   "--character-set-server=utf8mb4", "--collation-server=utf8mb4_unicode_ci"},
          .env = {var + "=" + s.RootPass}};
}

Cmd readyCommand(const DBServer& s) {
  Cmd c = sqlCommand(&s);
  // The client runs inside the container, so it needs the inner port 3306; s.Port exists only on
  // the host.
  c.args.insert(c.args.end(), {"--protocol=TCP", "-h127.0.0.1", "-P3306"});
  return c;
}

namespace {

// The callers build file paths from checked names and their own folders; a path that still
// holds anything a shell would read is quoted rather than trusted.
std::string shellWord(const std::string& s) {
  // An empty path is not plain and becomes '', so the redirection still has a word after it.
  bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("/._-+,:@%=").find(c) != std::string_view::npos;
  });
  if (plain) return s;
  std::string q = "'";
  // A quote inside the path closes the string, adds an escaped quote and opens the string again:
  // a'b becomes 'a'\''b'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// --single-transaction reads InnoDB tables from one snapshot without locking them, and --quick
// streams rows instead of holding a whole table in memory. Stored routines are left out of a dump
// unless asked for.
constexpr const char* kDumpOptions =
    "--single-transaction --quick --routines --triggers --default-character-set=utf8mb4";

}  // namespace

ShellLine dumpLine(const DBServer* server, const std::string& db, const std::string& file) {
  // The redirection belongs to the shell that runs the line, so the file is written on the host
  // even when the dump runs in a container.
  const std::string tail = std::string(kDumpOptions) + " " + db + " > " + shellWord(file);
  if (!server) return {"mysqldump " + tail, {}};
  return {"docker exec -e MYSQL_PWD " + containerName(server->Name) + " " + dumpFor(*server) +
              " -uroot " + tail,
          {"MYSQL_PWD=" + server->RootPass}};
}

ShellLine importLine(const DBServer* server, const std::string& db, const std::string& file) {
  if (!server) return {"mysql " + db + " < " + shellWord(file), {}};
  // Without -i docker exec would not pass the redirected file on, and the client would see empty
  // input.
  return {"docker exec -i -e MYSQL_PWD " + containerName(server->Name) + " " + clientFor(*server) +
              " -uroot " + db + " < " + shellWord(file),
          {"MYSQL_PWD=" + server->RootPass}};
}

}  // namespace zv
