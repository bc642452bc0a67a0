/*
 * Runs the panel as a child process and talks raw HTTP/1.1 to it over loopback. Constructing a
 * Panel makes a scratch directory, picks a port and calls start(), which forks and returns once
 * that port accepts a connection; the destructor kills the child and deletes the directory.
 * request() and exchange() each open a fresh Conn, send, read to the end of the stream and pass
 * the bytes to parse(); call() and login() build on request(). runBinary() instead waits for a
 * process to end and returns its output.
 */
#include "support/client.h"
#include "support/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zvtest {

namespace {

// The panel as shipped, for subcommands and anything that must not see the test actions.
std::string binary() {
  const char* b = std::getenv("ZV_BINARY");
  if (!b || !*b) throw std::runtime_error("ZV_BINARY is not set");
  return b;
}

// The same panel with the test actions linked in (zenivolta-test).
std::string testBinary() {
  const char* b = std::getenv("ZV_TEST_BINARY");
  // An empty variable counts as unset; the fallback then throws unless ZV_BINARY is set.
  return b && *b ? std::string(b) : binary();
}

int connectTo(int port) {
  int fd = zv::testing::connectLoopback(port);
  if (fd < 0) return -1;
  // A panel that stopped answering fails the test instead of hanging it.
  timeval tv{60, 0};
  // When the 60 s run out, recv fails and Conn::readAll() returns what has arrived so far.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Without a blank line after the headers the Reply keeps status 0, which is how an empty or
// cut-off answer shows.
Reply parse(const std::string& raw) {
  Reply r;
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::istringstream head(raw.substr(0, end));
  std::string line;
  std::getline(head, line);
  // "HTTP/1.1 " takes 9 characters, so "HTTP/1.1 200 OK" gives "200".
  if (line.size() > 12) r.status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto c = line.find(':');
    if (c == std::string::npos) continue;
    std::string v = line.substr(c + 1);
    // A value of spaces only finds no other character (npos), so the erase leaves it empty.
    v.erase(0, v.find_first_not_of(' '));
    r.headers.emplace(lower(line.substr(0, c)), v);
  }
  // The body is kept as received: neither Content-Length nor chunked coding is interpreted.
  r.body = raw.substr(end + 4);
  return r;
}

// Owns the socket and the TLS objects; ssl stays null on a plain connection, and send() and
// readAll() choose their calls by it.
struct Conn {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  ~Conn() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) close(fd);
  }
  // Connects to the panel, with a TLS handshake when it speaks TLS; throws when it cannot.
  void open(int port, bool tls) {
    fd = connectTo(port);
    if (fd < 0) throw std::runtime_error("connect failed");
    if (!tls) return;
    ctx = SSL_CTX_new(TLS_client_method());
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) throw std::runtime_error("TLS handshake failed");
  }
  bool send(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      size_t n = std::min<size_t>(data.size() - off, 1 << 16);
      // MSG_NOSIGNAL turns a connection closed by the panel into a failed send instead of a
      // SIGPIPE that would end the test process.
      long w = ssl ? SSL_write(ssl, data.data() + off, int(n))
                   : ::send(fd, data.data() + off, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += size_t(w);
    }
    return true;
  }
  std::string readAll() {
    std::string out;
    char buf[65536];
    for (;;) {
      long n = ssl ? SSL_read(ssl, buf, sizeof buf) : ::recv(fd, buf, sizeof buf, 0);
      // Close, error and timeout all end the loop alike, so the caller gets whatever came before.
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
    return out;
  }
};

}  // namespace

// A missing header and an empty one both give "".
std::string Reply::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? "" : it->second;
}

std::string makeTempDir() {
  // mkdtemp overwrites the XXXXXX in place, hence the writable string.
  std::string t = (std::filesystem::temp_directory_path() / "zvapi-XXXXXX").string();
  if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
  return t;
}

std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the kernel picks a free one and getsockname reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

std::string loginBody(const std::string& user, const std::string& pass) {
  return R"({"user":")" + user + R"(","password":")" + pass + R"("})";
}

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  // Stepping by one character counts overlaps: "aa" occurs twice in "aaa".
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// Output goes to files rather than pipes, so a child that prints a lot cannot block while the
// parent sits in waitpid.
ProcResult runBinary(const std::vector<std::string>& args, const std::string& tmpdir) {
  std::string outPath = tmpdir + "/.out", errPath = tmpdir + "/.err";
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    dup2(e, 2);
    setenv("TMPDIR", tmpdir.c_str(), 1);
    std::vector<std::string> all{binary()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  ProcResult r;
  // A process ended by a signal has no exit status and reports -1.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = readText(outPath);
  r.err = readText(errPath);
  std::filesystem::remove(outPath);
  std::filesystem::remove(errPath);
  return r;
}

Panel::Panel(bool tls, OpenFiles files) : tls_(tls), files_(files) {
  tmp = makeTempDir();
  port = freePort();
  start();
}

void Panel::start() {
  std::string listen = "127.0.0.1:" + std::to_string(port);
  std::string logPath = tmp + "/panel.log";
  pid_ = fork();
  if (pid_ == 0) {
    // Appended: a restarted panel's log follows the one before.
    int e = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(e, 2);
    dup2(e, 1);
    setenv("TMPDIR", tmp.c_str(), 1);
    if (files_.soft >= 0 || files_.hard >= 0) {
      rlimit rl{};
      // Reading the current limits first keeps the one left at -1. A soft limit above the hard one
      // makes setrlimit fail, and the child exits with 126.
      getrlimit(RLIMIT_NOFILE, &rl);
      if (files_.hard >= 0) rl.rlim_max = rlim_t(files_.hard);
      if (files_.soft >= 0) rl.rlim_cur = rlim_t(files_.soft);
      if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(126);
    }
    std::string bin = testBinary();
    if (tls_)
      execl(bin.c_str(), bin.c_str(), "-demo", "-listen", listen.c_str(), nullptr);
    else
      execl(bin.c_str(), bin.c_str(), "--demo", "-http", "--listen", listen.c_str(), nullptr);
    _exit(127);
  }
  // Up to 200 tries 50 ms apart, about 10 s of waiting, before giving up.
  for (int i = 0; i < 200; ++i) {
    int fd = connectTo(port);
    if (fd >= 0) {
      close(fd);
      return;
    }
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      // The child has already been reaped here, so its pid must not be signalled later.
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("panel did not start: " + log());
}

void Panel::crash() {
  // The guard matters: kill(-1, SIGKILL) would hit every process this user may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

Panel::~Panel() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // The error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(tmp, ec);
}

std::string Panel::home() const {
  return tmp + "/zenivolta-demo-root/usr/local/zenivolta";
}

std::string Panel::password() const {
  std::string p = readText(home() + "/etc/admin-password");
  while (!p.empty() && (p.back() == '\n' || p.back() == '\r')) p.pop_back();
  return p;
}

std::string Panel::log() const {
  return readText(tmp + "/panel.log");
}

Reply Panel::request(const std::string& method, const std::string& path, const std::string& body,
                     const std::vector<std::string>& headers) {
  // readAll() stops only when the stream ends, so the request asks for "Connection: close";
  // otherwise it could wait for the 60 s timeout.
  Conn c;
  c.open(port, tls_);
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  // A POST without a body still announces a length of 0.
  if (!body.empty() || method == "POST")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  c.send(req + body);
  if (!tls_) shutdown(c.fd, SHUT_WR);
  return parse(c.readAll());
}

// `raw` goes out unchanged, so it must carry its own "Connection: close" and a Content-Length that
// covers the filler. A filler of 100000 goes as 65536 and then 34464 bytes; a failed send stops
// the upload, but the answer is still read.
Reply Panel::exchange(const std::string& raw, size_t filler, bool* sentAll) {
  Conn c;
  c.open(port, tls_);
  bool ok = c.send(raw);
  std::string piece(1 << 16, 'x');
  for (size_t left = filler; ok && left > 0;) {
    size_t n = std::min(left, piece.size());
    ok = c.send(piece.substr(0, n));
    left -= n;
  }
  if (sentAll) *sentAll = ok;
  return parse(c.readAll());
}

// The caller owns the returned descriptor and must close it. A partial send counts as failure.
int Panel::hold(const std::string& data) {
  int fd = connectTo(port);
  if (fd < 0) return -1;
  if (::send(fd, data.data(), data.size(), MSG_NOSIGNAL) != ssize_t(data.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

Reply Panel::call(const std::string& action, const std::string& body, const std::string& cookie) {
  std::vector<std::string> h{"X-Zenivolta: 1", "Content-Type: application/json"};
  // An empty cookie sends no Cookie header, which makes the call one without a session.
  if (!cookie.empty()) h.push_back("Cookie: " + cookie);
  return request("POST", "/api/" + action, body, h);
}

std::string Panel::login() {
  Reply r = request("POST", "/api/login", R"({"user":"admin","password":")" + password() + R"("})");
  std::string c = r.header("set-cookie");
  auto semi = c.find(';');
  if (r.body != "{\"ok\":true}\n" || semi == std::string::npos)
    throw std::runtime_error("login failed: " + r.body);
  // Drops the cookie's attributes: "zenivolta_sid=abc; Path=/" becomes "zenivolta_sid=abc", ready
  // for call().
  return c.substr(0, semi);
}

}  // namespace zvtest
