// The web terminal: a login shell on a pseudo-terminal, relayed over a WebSocket.
#include <atomic>
#include <latch>
#include <memory>

#include "api/http.h"
#include "api/sessions.h"
#include "core/globals.h"
#include "core/journal.h"
#include "core/log.h"
#include "core/pty.h"
#include "core/run.h"
#include "core/task.h"
#include "system/model.h"
#include "system/system.h"

namespace zv {

namespace {

constexpr size_t kOutputPiece = 32768;
// Keystrokes and pastes; a message larger than this ends the connection (status 1009).
constexpr size_t kMessageMax = 1 << 20;
constexpr const char* kDemoNotice = "\r\nДемо-режим: терминал доступен только на сервере.\r\n";
constexpr const char* kBadResize =
    "\r\n[размер терминала отклонён: ожидаются числа от 1 до 65535]\r\n";

bool admitShell(HttpRequest& r, HttpResponse& w) {
  if (!getSession(r)) {
    httpError(w, 401, "auth");
    return false;
  }
  if (!sameOrigin(r)) {
    httpError(w, 403, "Forbidden");
    return false;
  }
  return true;
}

void journalLogin(const Session& s) {
  OpEntry op;
  op.Time = Time::now();
  op.User = s.User;
  op.IP = s.IP;
  op.Action = "Shell-клиент: вход";
  op.Status = OpStatus::ok;
  appendJSONL("ops.jsonl", op);
}

std::vector<std::string> shellEnv() {
  // The panel's own environment (LC_ALL left out, as for every command), then the terminal's.
  return commandEnv({"TERM=xterm-256color", "LANG=C.UTF-8", "HOME=/root"});
}

// The two tasks beside the loop that reads the client: the session watch and the copy of the
// terminal's output. They use the connection and the terminal by reference, and both live only
// while serveShell runs; so on every way out of it, an exception included, the destructor ends
// the shell (which ends the copy) and the watch, and waits for each task that was started.
class Relay {
 public:
  Relay(WebSocket& ws, Pty& term, std::string sessionID)
      : ws_(ws), term_(term), sessionID_(std::move(sessionID)) {}
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  void start() {
    // The terminal lives no longer than its session: logout, expiry or a password change close
    // the connection, and the shell's whole session is killed below as when the page is left.
    spawnTask("терминал: сессия", [this] {
      if (waitSessionEnd(sessionID_, over_)) ws_.close(1008);
      watched_.count_down();
    });
    watching_ = true;
    // Terminal -> client. Only this task sends frames from here on, except the refusal of a
    // bad resize, which the connection's write lock keeps from interleaving with it.
    spawnTask("терминал: вывод", [this] {
      std::string buf(kOutputPiece, '\0');
      for (;;) {
        size_t n = term_.read(buf.data(), buf.size());
        if (n == 0) {
          ws_.close(1000);
          break;
        }
        if (!ws_.write(std::string_view(buf.data(), n), false)) break;
      }
      copied_.count_down();
    });
    copying_ = true;
  }

  ~Relay() {
    term_.end();
    over_ = true;
    wakeSessionWaiters();
    if (watching_) watched_.wait();
    if (copying_) copied_.wait();
  }

 private:
  WebSocket& ws_;
  Pty& term_;
  const std::string sessionID_;
  std::atomic<bool> over_{false};
  std::latch watched_{1};
  std::latch copied_{1};
  bool watching_ = false;
  bool copying_ = false;
};

void serveShell(HttpRequest& r, WebSocket& ws) {
  auto sess = getSession(r);
  if (!sess) return ws.close(1008);
  journalLogin(*sess);
  if (demoMode) {
    ws.write(kDemoNotice, true);
    return ws.close(1000);
  }
  auto pty = Pty::start({"bash", {"-l"}, "/root", shellEnv()});
  if (!pty) {
    ws.write("Ошибка: " + pty.error().text, true);
    return ws.close(1000);
  }
  Pty& term = **pty;
  {
    Relay relay(ws, term, sess->ID);
    relay.start();
    std::string msg;
    bool text = false;
    while (ws.read(msg, text)) {
      // Typing is use of the session (it is extended); an ended one takes the terminal along.
      if (!getSessionByID(sess->ID)) break;
      TermMessage m = parseTermMessage(msg, text);
      if (m.kind == TermMessage::resize)
        term.resize(m.rows, m.cols);
      else if (m.kind == TermMessage::badResize)
        ws.write(kBadResize, false);
      else
        term.write(msg);
    }
    // The client is gone (or the shell ended and the socket with it): nothing of the session
    // may outlive the page. Leaving the block ends the shell and joins the relay's tasks.
  }
  ws.close(1000);
}

}  // namespace

void registerShell() {
  handleWebSocket("/api/shell", {admitShell, serveShell, kMessageMax});
}

}  // namespace zv
