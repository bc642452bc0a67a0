// Between the listener (server.cpp) and the connection coroutine, which is compiled once for
// each kind of stream (server_plain.cpp, server_tls.cpp): Asio and Beast instantiated for both
// streams in one file took minutes of compiler time; apart, the two build side by side.
#pragma once
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>

#include "api/http.h"

namespace zv::httpconn {

// What one client address may hold open at once; beyond it, its own oldest evictable
// connection makes room, or the new one is refused.
inline constexpr size_t kPerAddressMax = 512;

// The connections of one listener, and among them the evictable ones, oldest first: those
// still receiving a request (TLS handshake, headers or body), those sending an answer, and
// those lingering after it. When descriptors run short, or one address holds too many, those
// are closed to make room: a client that is still sending, or not reading what it asked for,
// can only be slow or hostile. Touched only on the listener's I/O thread.
struct Connections {
  struct Tracked;
  struct Peer {
    size_t live = 0, closing = 0;
    std::list<Tracked*> evictable;
  };

  struct Tracked {
    Connections& all;
    boost::beast::tcp_stream& stream;
    std::string key;
    Peer* peer;  // elements of an unordered_map stay put when it rehashes, iterators do not
    std::optional<std::list<Tracked*>::iterator> at, atPeer;
    bool closed = false;
    Tracked(Connections& c, boost::beast::tcp_stream& s, std::string k)
        : all(c), stream(s), key(std::move(k)), peer(&all.peers[key]) {
      ++all.live;
      ++peer->live;
    }
    Tracked(const Tracked&) = delete;
    ~Tracked() {
      off();
      --all.live;
      --peer->live;
      if (closed) {
        --all.closing;
        --peer->closing;
      }
      if (peer->live == 0) all.peers.erase(key);
    }
    void on() {
      if (at || closed) return;  // a closed one is on its way out already
      at = all.evictable.insert(all.evictable.end(), this);
      atPeer = peer->evictable.insert(peer->evictable.end(), this);
    }
    void off() {
      if (!at) return;
      all.evictable.erase(*at);
      peer->evictable.erase(*atPeer);
      at.reset();
      atPeer.reset();
    }
    void evict() {
      off();
      closed = true;
      ++all.closing;
      ++peer->closing;
      stream.close();
    }
  };

  std::list<Tracked*> evictable;
  std::unordered_map<std::string, Peer> peers;
  size_t live = 0;
  size_t closing = 0;     // closed here, their coroutines not yet ended
  size_t cap = SIZE_MAX;  // beyond this many the oldest evictable ones go

  size_t open() const { return live - closing; }

  size_t closeOldest(size_t n) {
    size_t closed = 0;
    for (; closed < n && !evictable.empty(); ++closed) evictable.front()->evict();
    return closed;
  }

  // Makes room for one more connection from `key`: false when the address holds its share and
  // none of them can go.
  bool admit(const std::string& key) {
    auto it = peers.find(key);
    if (it == peers.end() || it->second.live - it->second.closing < kPerAddressMax) return true;
    if (it->second.evictable.empty()) return false;
    it->second.evictable.front()->evict();
    return true;
  }
};

// Runs a handler on the worker pool (apart: the small pool of the routes set apart, logins).
void submitWork(bool apart, std::move_only_function<void()> task);

// Calls the handler; whatever it throws becomes a 500 answer.
void runHandler(const Handler& h, HttpRequest& req, HttpResponse& res);

// Serve an accepted connection until it closes; both return at once (the work runs on the
// socket's executor).
void startPlain(boost::asio::ip::tcp::socket sock, std::string peer, std::string key,
                Connections& conns);
void startTLS(boost::asio::ip::tcp::socket sock, boost::asio::ssl::context& ctx, std::string peer,
              std::string key, Connections& conns);

}  // namespace zv::httpconn
