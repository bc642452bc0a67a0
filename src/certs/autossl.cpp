// Certificates that sites obtain by themselves once their names resolve to this server.
#include "certs/autossl.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>

#include <map>
#include <mutex>
#include <thread>

#include "certs/certs.h"
#include "certs/ipecho.h"
#include "core/change.h"
#include "core/globals.h"
#include "core/locks.h"
#include "core/log.h"
#include "core/names.h"
#include "core/notices.h"
#include "core/state.h"
#include "core/task.h"

namespace zv {

namespace {

constexpr int64_t kSixHours = 6 * 3600;

// Public addresses learnt from the IP-echo service (ipCacheMu).
std::vector<std::string> publicIPCache;
Time publicIPFetched;  // zero: never fetched
bool publicIPEverFetched = false;

// The IP-echo address from the settings, copied whenever this file holds stateMu anyway:
// serverIPs itself must not take stateMu, since zone code may call it with the lock held.
std::mutex ipEchoURLMu;
std::string ipEchoURL = Repos{}.IPEcho;
void noteIPEchoURLLocked() {
  std::scoped_lock lk(ipEchoURLMu);
  ipEchoURL = state.Settings.Repos.IPEcho;
}

// Time of the last failed automatic issuance per site (stateMu).
std::map<std::string, Time> autoSSLFails;

std::string canonicalIP(std::string_view text) {
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN] = {};
  std::string s(text);
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return inet_ntop(AF_INET, buf, out, sizeof out);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    // An IPv4 address written in the mapped form is the IPv4 address.
    if (IN6_IS_ADDR_V4MAPPED(reinterpret_cast<in6_addr*>(buf)))
      return inet_ntop(AF_INET, buf + 12, out, sizeof out);
    return inet_ntop(AF_INET6, buf, out, sizeof out);
  }
  return "";
}

std::string sockaddrText(const sockaddr* sa) {
  char out[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) return "";
    return inet_ntop(AF_INET, &in->sin_addr, out, sizeof out) ? canonicalIP(out) : "";
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return "";
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127) return "";
    return inet_ntop(AF_INET6, &in6->sin6_addr, out, sizeof out) ? canonicalIP(out) : "";
  }
  return "";
}

std::optional<std::vector<std::string>> systemResolve(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return std::nullopt;
  std::vector<std::string> out;
  char buf[INET6_ADDRSTRLEN];
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof buf);
    else if (a->ai_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, buf, sizeof buf);
    else
      continue;
    out.push_back(canonicalIP(buf));
  }
  freeaddrinfo(res);
  return out;
}

Resolver resolver = systemResolve;
IPEchoFetcher ipEchoFetcher = httpsGetSmall;
InterfaceLister interfaceLister = nullptr;

std::vector<std::string> interfaceAddresses() {
  if (interfaceLister) return interfaceLister();
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next)
    if (i->ifa_addr) out.push_back(sockaddrText(i->ifa_addr));
  freeifaddrs(list);
  return out;
}

}  // namespace

void setResolverForTests(Resolver r) {
  resolver = r ? std::move(r) : Resolver(systemResolve);
}
void setIPEchoFetcherForTests(IPEchoFetcher f) {
  ipEchoFetcher = f ? std::move(f) : IPEchoFetcher(httpsGetSmall);
  std::scoped_lock lk(ipCacheMu);
  publicIPCache.clear();
  publicIPEverFetched = false;
}
void setInterfaceListerForTests(InterfaceLister l) {
  interfaceLister = std::move(l);
}
void clearAutoSSLFailsLocked() {
  autoSSLFails.clear();
}

std::set<std::string> serverIPs() {
  std::set<std::string> ips;
  for (const auto& a : interfaceAddresses()) {
    std::string c = canonicalIP(a);
    if (c.empty()) continue;
    unsigned char buf[16];
    if (inet_pton(AF_INET, c.c_str(), buf) == 1 && buf[0] == 127) continue;
    if (c == "::1") continue;
    ips.insert(c);
  }

  std::string url;
  {
    std::scoped_lock ulk(ipEchoURLMu);
    url = ipEchoURL;
  }
  std::scoped_lock lk(ipCacheMu);
  Time now = Time::now();
  // Demo mode never reaches out: its addresses are the interfaces' only.
  if (!demoMode && (!publicIPEverFetched || now.since(publicIPFetched) > double(kSixHours))) {
    publicIPCache.clear();
    // First over IPv4 only, then by the system's preference, which answers with the IPv6
    // address when the server has IPv6 connectivity and the service has an IPv6 address.
    for (int family : {AF_INET, AF_UNSPEC}) {
      auto body = ipEchoFetcher(url, family);
      if (!body) continue;
      std::string c = canonicalIP(trim(body->substr(0, 64)));
      if (!c.empty()) publicIPCache.push_back(c);
    }
    publicIPFetched = now;
    publicIPEverFetched = true;
  }
  for (const auto& a : publicIPCache) ips.insert(a);
  return ips;
}

bool pointsHere(const std::string& name, const std::set<std::string>& ips) {
  auto addrs = resolver(name);
  if (!addrs || addrs->empty()) return false;
  for (const auto& a : *addrs)
    if (!ips.contains(canonicalIP(a))) return false;
  return true;
}

Result<std::string> autoSSLSite(const std::string& domain, bool force) {
  std::vector<std::string> candidates, leDomains;
  bool hasLE = false;
  std::string email;
  {
    std::scoped_lock lk(stateMu);
    const Site* site = nullptr;
    for (const auto& s : state.Sites)
      if (s.Domain == domain) site = &s;
    if (!site || !site->AutoSSL || site->Suspended) return std::string();
    if (auto f = autoSSLFails.find(domain);
        f != autoSSLFails.end() && !force && Time::now().since(f->second) < double(kSixHours))
      return std::string();
    candidates.push_back(site->Domain);
    candidates.insert(candidates.end(), site->Aliases.begin(), site->Aliases.end());
    if (!site->SSL.empty())
      for (const auto& c : state.Certs)
        if (c.Name == site->SSL) {
          if (c.Type != CertType::le) return std::string();
          hasLE = true;
          leDomains = c.Domains;
        }
    email = state.Settings.Email;
    noteIPEchoURLLocked();
  }

  auto ips = serverIPs();
  std::vector<std::string> pointing;
  for (const auto& n : candidates)
    if (pointsHere(n, ips)) pointing.push_back(n);
  if (std::find(pointing.begin(), pointing.end(), domain) == pointing.end())
    return std::string("DNS домена ещё не указывает на этот сервер");
  if (hasLE && std::all_of(pointing.begin(), pointing.end(), [&](const std::string& n) {
        return std::find(leDomains.begin(), leDomains.end(), n) != leDomains.end();
      }))
    return std::string();

  auto c = issueLE(domain, pointing, email, true);
  std::scoped_lock lk(stateMu);
  // Notices only (the certificate saved itself).
  if (!c) {
    autoSSLFails[domain] = Time::now();
    addNotice(NoticeLevel::warn, "autossl:" + domain,
              "Автоматический SSL для " + domain + " не выпущен: " + firstLine(c.error().text));
    saveNotices();
    return std::unexpected(c.error());
  }
  autoSSLFails.erase(domain);
  addNotice(
      NoticeLevel::info, "",
      "SSL Let’s Encrypt для " + domain + " выпущен автоматически (" + join(pointing, ", ") + ")");
  saveNotices();
  return std::string("Сертификат выпущен");
}

void autoSSLLoop() {
  std::this_thread::sleep_for(std::chrono::seconds(60));
  for (;;) {
    if (!demoMode) {
      std::vector<std::string> domains;
      {
        std::scoped_lock lk(stateMu);
        for (const auto& s : state.Sites)
          if (s.AutoSSL) domains.push_back(s.Domain);
        noteIPEchoURLLocked();
      }
      for (const auto& d : domains)
        runGuarded("автоматический SSL " + d, [&] { (void)autoSSLSite(d, false); });
    }
    std::this_thread::sleep_for(std::chrono::hours(1));
  }
}

}  // namespace zv
