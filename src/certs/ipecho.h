// The outside world as automatic certificates see it: the system resolver, the interfaces and
// the public IP-echo service, each replaceable in tests.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zv {

// All addresses a name resolves to, as text; nullopt on a lookup error.
using Resolver = std::function<std::optional<std::vector<std::string>>(const std::string& name)>;
// The body of an HTTPS GET (at most 64 bytes) over the given address family; nullopt on a
// transport error.
using IPEchoFetcher = std::function<std::optional<std::string>(const std::string& url, int family)>;
using InterfaceLister = std::function<std::vector<std::string>()>;

// GET of an "https://host[:port]/path" address with an 8-second overall limit; the peer's
// certificate is verified against the system's roots and the host name.
std::optional<std::string> httpsGetSmall(const std::string& url, int family);

void setResolverForTests(Resolver r);            // nullptr: the system resolver
void setIPEchoFetcherForTests(IPEchoFetcher f);  // nullptr: httpsGetSmall; also empties the cache
void setInterfaceListerForTests(InterfaceLister l);  // nullptr: getifaddrs
void clearAutoSSLFailsLocked();

}  // namespace zv
