// Starts the built panel in demo mode in a scratch TMPDIR on a free loopback port and talks
// HTTP/1.1 (optionally over TLS) to it with plain sockets, the way the console does.
#pragma once
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace zvtest {

struct Reply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string header(const std::string& lowerName) const;
};

struct ProcResult {
  int status = -1;
  std::string out, err;
};

// Runs the binary ($ZV_BINARY) to its end with TMPDIR set to `tmpdir`.
ProcResult runBinary(const std::vector<std::string>& args, const std::string& tmpdir);

std::string makeTempDir();
std::string readText(const std::string& path);
int freePort();
// The console's login body.
std::string loginBody(const std::string& user, const std::string& pass);
// How often `needle` occurs in `hay`.
size_t count(const std::string& hay, const std::string& needle);

// The open-file limit the panel is started with; -1 keeps what the test has.
struct OpenFiles {
  long soft = -1, hard = -1;
};

class Panel {
 public:
  // Demo mode with test actions; plain HTTP unless tls.
  explicit Panel(bool tls = false, OpenFiles files = {});
  ~Panel();
  Panel(const Panel&) = delete;

  Reply request(const std::string& method, const std::string& path, const std::string& body = "",
                const std::vector<std::string>& headers = {});
  // Sends `raw` as it stands (over TLS when the panel serves TLS), then `filler` bytes of body,
  // and only then reads the answer, as a client that uploads before it listens. `sentAll`
  // tells whether every byte went out.
  Reply exchange(const std::string& raw, size_t filler = 0, bool* sentAll = nullptr);
  // POST /api/<action> with the guard header and the cookie.
  Reply call(const std::string& action, const std::string& body, const std::string& cookie);
  // Logs in as admin with the generated password; returns "zenivolta_sid=<id>".
  std::string login();

  std::string home() const;  // the demo panel home
  std::string password() const;
  std::string log() const;  // everything written to standard error so far
  pid_t pid() const { return pid_; }
  // Ends the process with SIGKILL, as a crash would, and reaps it; the home stays.
  void crash();
  // Starts the panel again on the same home and port (after crash()).
  void start();
  // Opens a plain connection and sends `data` without waiting for an answer; -1 when the
  // connection failed.
  int hold(const std::string& data);
  int port = 0;
  std::string tmp;

 private:
  pid_t pid_ = -1;
  bool tls_ = false;
  OpenFiles files_;
};

}  // namespace zvtest
